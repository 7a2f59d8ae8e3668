"""Which namespace this process runs in: the checks made before any peer
starts."""

import os

def loopback_only():
    """True when this process's network namespace has loopback alone: the
    only place where BitTorrent clients may run here."""
    with open("/proc/self/net/dev") as f:
        return [line.split(":")[0].strip() for line in f.readlines()[2:]] == ["lo"]


def in_mount_namespace_of_its_own():
    """True when this process's mount namespace was made below that of one
    of its ancestors, so that what it mounts stays out of theirs. In a
    process-id namespace of its own the ancestors outside are out of sight;
    tools/in-private-net names the mount namespace it was started from."""
    mine = os.readlink("/proc/self/ns/mnt")
    pid = os.getppid()
    while pid > 1:
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") != mine:
                return True
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])  # the parent's id
        except OSError:
            return False  # an ancestor that cannot be read: do not assume
    outer = os.environ.get("IN_PRIVATE_NET_OUTER_MOUNTS")
    return outer is not None and outer != mine


def in_netns(netns, args):
    """The command that runs args inside network namespace netns. Lab nodes
    hand theirs out through LabNode.command(), which checks the node first;
    only the lab's own building, before it can be checked, calls this."""
    return ["ip", "netns", "exec", netns, *map(str, args)]
