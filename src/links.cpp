/*
 * Marks link entries as not to be downloaded, and applies that to torrents whose metadata arrives
 * during the session. The plugin goes into the session parameters; its on_alert reads the file
 * list through the alert's handle and sets the priorities through the same handle.
 */
#include "links.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

namespace {

struct link_blocker final : lt::plugin {
    lt::feature_flags_t implemented_features() override { return alert_feature; }

    // Called synchronously as the engine posts each alert.
    void on_alert(lt::alert const* a) override
    {
        auto const* received = lt::alert_cast<lt::metadata_received_alert>(a);
        if (received == nullptr)
            return;
        std::shared_ptr<lt::torrent_info const> const info = received->handle.torrent_file();
        if (!info)
            return;
        auto priorities = priorities_without_links(info->files());
        if (!priorities.empty())
            received->handle.prioritize_files(priorities);
    }
};

} // namespace

std::vector<lt::download_priority_t> priorities_without_links(lt::file_storage const& files)
{
    std::vector<lt::download_priority_t> priorities;
    bool any_link = false;
    for (lt::file_index_t const i : files.file_range()) {
        bool const link = bool(files.file_flags(i) & lt::file_storage::flag_symlink);
        any_link = any_link || link;
        priorities.push_back(link ? lt::dont_download : lt::default_priority);
    }
    // A file, a link and a file give default, dont_download, default; three plain files give an
    // empty list, which on_alert takes as nothing to set.
    if (!any_link)
        priorities.clear();
    return priorities;
}

std::shared_ptr<lt::plugin> make_link_blocker()
{
    return std::make_shared<link_blocker>();
}
