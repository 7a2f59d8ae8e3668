/*
 * Checks the text shown to the user for exceptions and engine errors, by exact comparison, so a
 * change of wording or punctuation fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include <libtorrent/error_code.hpp>

#include "output.hpp"

namespace {

TEST(Explanation, EngineErrorsGiveTheMessageOfTheirCodeAlone)
{
    namespace lt = libtorrent;
    lt::system_error const engine(
        lt::errors::make_error_code(lt::errors::unsupported_url_protocol));
    EXPECT_EQ(explanation(engine), "unsupported URL protocol");
    // A system error code takes its message from another category than the engine's own codes.
    lt::system_error const system(lt::error_code(EACCES, boost::system::generic_category()));
    EXPECT_EQ(explanation(system), "Permission denied");
}

TEST(Explanation, OtherExceptionsGiveWhatTheySay)
{
    EXPECT_EQ(explanation(std::runtime_error("out of luck")), "out of luck");
}

TEST(ErrorLine, PrefixesTheMessage)
{
    // Text outside ASCII must come through unchanged after the prefix.
    EXPECT_EQ(error_line("系统异常"), "Error: 系统异常");
}

TEST(EngineErrorExplanation, NamesTheFileFirstWhenThereIsOne)
{
    EXPECT_EQ(engine_error_explanation("Permission denied", "/srv/data/a.bin"),
              "/srv/data/a.bin: Permission denied");
    // An empty file name drops the separator too, leaving no stray ": " in front.
    EXPECT_EQ(engine_error_explanation("v1 and v2 hashes do not describe the same data", ""),
              "v1 and v2 hashes do not describe the same data");
}

} // namespace
