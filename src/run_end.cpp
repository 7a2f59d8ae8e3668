/*
 * Holds the one table from run_end values to exit status and message, and the list of those values
 * for callers that walk them all.
 */
#include "run_end.hpp"

exit_report report_for(run_end end)
{
    switch (end) {
    case run_end::finished:
        return {0, nullptr};
    case run_end::start_timeout:
        return {249, "超时未开始下载"};
    case run_end::torrent_error:
        return {250, "下载出现错误"};
    case run_end::invalid_source:
        return {251, "磁力链错误或种子文件不存在"};
    // Leaves the switch for the return below it, which also answers for a value outside the enum.
    case run_end::internal_failure:
        break;
    case run_end::bad_save_dir:
        return {253, "下载到的路径无法创建"};
    case run_end::missing_source:
        return {254, "不是磁力链或种子文件不存在"};
    case run_end::too_few_arguments:
        return {255, "参数错误: 磁力链或种子文件 下载到的路径"};
    }
    return {252, "系统异常"};
}

std::vector<run_end> const& all_run_ends()
{
    // Kept by hand: a new enumerator must be added here too.
    static std::vector<run_end> const ends = {
        run_end::finished,
        run_end::start_timeout,
        run_end::torrent_error,
        run_end::invalid_source,
        run_end::internal_failure,
        run_end::bad_save_dir,
        run_end::missing_source,
        run_end::too_few_arguments,
    };
    return ends;
}
