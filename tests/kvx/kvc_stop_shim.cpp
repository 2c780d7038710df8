// Preloaded into kvc by the tests: the first sync of a file, which the
// compiler makes while its output is written but not yet in place, stops the
// process with KVC_STOP_SIGNAL, as a user or a shutdown would.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    static bool stopped = false;
    if (!stopped) {
        stopped = true;
        raise(KVC_STOP_SIGNAL);
    }
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return real ? real(fd) : 0;
}
