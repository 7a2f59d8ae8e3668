/*
 * Turns the senders of blocks into ban decisions. The ledger gathers addresses per piece until it
 * passes or fails; take_failure judges a failed piece's senders, and take_engine_ban consults the
 * sets it fills.
 */
#include "liar_policy.hpp"

#include <utility>

void take_block(piece_ledger& ledger, int piece, std::string const& sender)
{
    ledger.senders[piece].insert(sender);
}

void take_piece_passed(piece_ledger& ledger, int piece)
{
    ledger.senders.erase(piece);
}

std::set<std::string> take_piece_failed(piece_ledger& ledger, int piece)
{
    std::set<std::string> senders;
    // A piece without recorded senders gives an empty set, from which take_failure concludes
    // nothing.
    auto const found = ledger.senders.find(piece);
    if (found != ledger.senders.end()) {
        senders = std::move(found->second);
        ledger.senders.erase(found);
    }
    return senders;
}

bool take_failure(ban_book& book, std::set<std::string> const& senders)
{
    if (senders.size() == 1)
        return book.liars.insert(*senders.begin()).second;
    bool shared_with_liar = false;
    for (std::string const& sender : senders)
        shared_with_liar = shared_with_liar || book.liars.count(sender) != 0;
    if (shared_with_liar)
        for (std::string const& sender : senders)
            if (book.liars.count(sender) == 0)
                book.excused.insert(sender);
    return false;
}

bool take_engine_ban(ban_book& book, std::string const& address)
{
    if (book.liars.count(address) != 0)
        return false;
    // One excuse covers one ban and leaves the readmission count alone.
    if (book.excused.erase(address) != 0)
        return true;
    int& readmitted = book.readmissions[address];
    // The count starts at 0, so five unexcused bans are readmitted and the sixth is refused.
    if (readmitted >= readmissions_per_peer)
        return false;
    ++readmitted;
    return true;
}
