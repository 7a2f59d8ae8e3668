"""What the running kernel offers the download process's confinement."""

import ctypes

import pytest


def landlock_abi():
    """The running kernel's Landlock ABI version, 0 where it has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    create_ruleset, version = 444, 1
    return max(0, libc.syscall(create_ruleset, None, ctypes.c_size_t(0), ctypes.c_uint32(version)))


needs_landlock = pytest.mark.skipif(landlock_abi() < 1,
                                    reason="this kernel enforces no Landlock: btfetch follows "
                                           "links out of SAVE_DIR there")
