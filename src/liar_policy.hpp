#pragma once

#include <map>
#include <set>
#include <string>

// Peers that answer requests with garbage, and the honest peers the engine
// bans along with them.
//
// The engine takes two trust points from every peer that sent part of a
// piece that fails its check and bans a peer at -7, or at once when it
// alone sent the piece. Its trust points wrap: a peer that has helped with
// eight passed pieces stands at -8, and one failed piece it shared in then
// bans it. Until a peer's rate is known the engine spreads the blocks of a
// piece over every peer, so a fast liar gets honest seeders banned for its
// garbage; with every peer banned the run would wait for ever.
//
// So btfetch keeps its own record of who sent the blocks of each piece
// still unverified, and holds a peer to be a liar on evidence alone: it
// alone sent every block of a piece that failed. A liar is kept out for the
// rest of the run. A peer the engine bans without such evidence is let back
// in and dialled again. The blocks a liar sent before it was found stay in
// their pieces until those fail, and the honest peers that finished them
// are banned for it each time: those bans are excused. Other bans let a
// peer back readmissions_per_peer times: the engine's block-level checks of
// v2 torrents name liars that btfetch's record cannot, and one of those
// must not come back for ever. The engine's smart ban stays off
// (download.cpp says why).

constexpr int readmissions_per_peer = 5;

// Senders of each piece that has neither passed nor failed since its first
// block arrived, by address.
struct piece_ledger {
    std::map<int, std::set<std::string>> senders;
};

void take_block(piece_ledger& ledger, int piece, std::string const& sender);

// A piece passed its check: its senders are cleared.
void take_piece_passed(piece_ledger& ledger, int piece);

// A piece failed its check; the engine fetches it again from scratch.
// Returns who sent it, and forgets them.
std::set<std::string> take_piece_failed(piece_ledger& ledger, int piece);

// What btfetch holds of the peers the engine banned.
struct ban_book {
    std::set<std::string> liars;
    // Peers that shared in a failed piece with a known liar: the engine's
    // next ban of each is the liar's doing.
    std::set<std::string> excused;
    std::map<std::string, int> readmissions;
};

// What a failed piece's senders tell: one sender alone is a liar, and the
// others of a piece a liar shared in are excused. Returns whether a new
// liar was found.
bool take_failure(ban_book& book, std::set<std::string> const& senders);

// The engine banned `address`. Returns whether to let it back in, counting
// the readmission unless the ban was excused.
bool take_engine_ban(ban_book& book, std::string const& address);
