// Built into the sanitizer builds alone. btfetch answers a crash of its
// download process by starting the download again (supervisor.hpp); the
// sanitizer's own handlers of these signals would instead end the process
// with status 1, after a report. The sanitizers' checks of memory and of
// undefined behaviour, which need no signal, still report and end it.
extern "C" char const* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}
