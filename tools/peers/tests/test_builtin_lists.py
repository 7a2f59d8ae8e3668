"""The lab reads btfetch's built-in lists from their definitions alone."""

import pytest

from peers.builtin_lists import builtin_dht_nodes, builtin_trackers, dht_nodes_in, trackers_in

SOURCE = '''
// G_TRACKERS = {"udp://in.a.comment:1/announce"};
/* std::vector<std::string> const G_TRACKERS = {
    "udp://in.a.block.comment:1/announce",
};
*/
std::vector<std::string> const G_TRACKERS = {
    "udp://tracker.example.org:1337/announce", // the first
    "https://tracker.example.net:443/announce",
};

std::vector<std::pair<std::string, int>> const G_BOOTSTRAP_NODES = {
    {"192.0.2.7", 6881},
    {"router.example.org", 6881},
};
'''


def test_the_definitions_are_read_and_nothing_else():
    assert trackers_in(SOURCE) == ["udp://tracker.example.org:1337/announce",
                                   "https://tracker.example.net:443/announce"]
    assert dht_nodes_in(SOURCE) == [("192.0.2.7", 6881), ("router.example.org", 6881)]


@pytest.mark.parametrize("source", [
    "extern std::vector<std::string> const G_TRACKERS;\n",
    SOURCE + SOURCE[SOURCE.index("std::vector<std::string> const G_TRACKERS"):],
], ids=["declared-only", "defined-twice"])
def test_anything_but_one_definition_is_an_error(source):
    with pytest.raises(RuntimeError, match="definitions of G_TRACKERS"):
        trackers_in(source)


def test_btfetch_s_own_lists_are_read():
    assert builtin_trackers() and builtin_dht_nodes()
    assert all("://" in url for url in builtin_trackers())
