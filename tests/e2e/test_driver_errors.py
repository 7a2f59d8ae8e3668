"""Sources that reach the driver but cannot be turned into a torrent."""

import pytest

BAD_INPUT = "Error: 磁力链错误或种子文件不存在\n".encode()


@pytest.mark.parametrize("source, explanation", [
    ("magnet:", "unsupported URL protocol"),
    ("magnet:?dn=name", "missing info-hash from URI"),
    ("magnet:?xt=urn:btih:", "invalid info-hash"),
    ("magnet:?xt=urn:btih:zz", "invalid info-hash"),
])
def test_malformed_magnet(btfetch, tmp_path, source, explanation):
    run = btfetch(source, tmp_path / "out")
    assert (run.status, run.stdout) == (251, BAD_INPUT)
    assert run.stderr == f"Error: {explanation}\n".encode()


@pytest.mark.parametrize("content", [b"", b"plain text\n", b"d4:infoi1ee", b"le"],
                         ids=["empty", "text", "info-not-dict", "list"])
def test_file_that_is_not_a_torrent(btfetch, tmp_path, content):
    source = tmp_path / "x.torrent"
    source.write_bytes(content)
    run = btfetch(source, tmp_path / "out")
    assert (run.status, run.stdout) == (251, BAD_INPUT)
    assert run.stderr.startswith(b"Error: ") and run.stderr.endswith(b"\n")
    assert run.stderr.count(b"\n") == 1 and len(run.stderr) > len(b"Error: \n")
    assert list((tmp_path / "out").iterdir()) == []
