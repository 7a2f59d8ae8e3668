/*
 * Turns the way a run ended into a result and a message, and the result into an exit status.
 * driver_outcome picks the pair for a run that reached the driver, and exit_status narrows its
 * result to one byte.
 */
#include "outcome.hpp"

#include "failure_code.hpp"

outcome const outcome_success = {0, nullptr};
outcome const outcome_too_few_arguments = {-1, "参数错误: 磁力链或种子文件 下载到的路径"};
outcome const outcome_missing_source = {-2, "不是磁力链或种子文件不存在"};
outcome const outcome_bad_save_dir = {-3, "下载到的路径无法创建"};

namespace {

outcome const outcome_exception = {-4, "系统异常"};
outcome const outcome_invalid_source = {-5, "磁力链错误或种子文件不存在"};
outcome const outcome_torrent_error = {-6, "下载出现错误"};
outcome const outcome_start_timeout = {-7, "超时未开始下载"};

} // namespace

outcome driver_outcome(bool finished, int failure_code)
{
    // A finish wins over the failure code, which is then not looked at.
    if (finished)
        return outcome_success;
    switch (failure_code) {
    case failure_invalid_source:
        return outcome_invalid_source;
    case failure_torrent_error:
        return outcome_torrent_error;
    case failure_start_timeout:
        return outcome_start_timeout;
    // A code without a case of its own ends as the general exception.
    default:
        return outcome_exception;
    }
}

std::vector<outcome> const& all_outcomes()
{
    static std::vector<outcome> const outcomes = {
        outcome_success,        outcome_too_few_arguments, outcome_missing_source,
        outcome_bad_save_dir,   outcome_exception,         outcome_invalid_source,
        outcome_torrent_error,  outcome_start_timeout,
    };
    return outcomes;
}

int exit_status(outcome const& o)
{
    // Negative results wrap into the byte: -1 gives 255 and -7 gives 249.
    return o.result & 0xff;
}
