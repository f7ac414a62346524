// An app whose first call to the library, through the C interface, races a thread that forks
// in a loop (each child leaves at once). Exits 0 once the call has returned and the forking has
// stopped; a lock-order fault shows as a hang here, or as an abort in a build that checks it.
//   velkora_fork_race_app set_delegate|configure_with_delegate STORAGE_DIRECTORY
#include <velkora/velkora.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void ignoreTrack(void*, const velkora_track_response*, const velkora_error*) {}
void ignoreIncentive(void*, const velkora_incentive_response*, const velkora_error*) {}

std::atomic<bool> forking{true};
std::atomic<long> forks{0};

void forkInALoop() {
    while (forking.load()) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        if (child < 0) continue;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        forks.fetch_add(1);
    }
}

void waitForForks(long count) {
    while (forks.load() < count) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "set_delegate") != 0 && std::strcmp(argv[1], "configure_with_delegate") != 0)) {
        std::fprintf(stderr, "usage: %s set_delegate|configure_with_delegate STORAGE_DIRECTORY\n", argv[0]);
        return 2;
    }
    // Settings make no shared manager; nothing the library sends may leave this machine.
    velkora_settings_set_storage_directory(argv[2]);
    for (auto* set : {velkora_settings_set_default_server, velkora_settings_set_preproduction_server,
                      velkora_settings_set_default_tracking_server, velkora_settings_set_tolvermark}) {
        set("127.0.0.1:9");
    }
    velkora_settings_set_reachability_probe_url("https://127.0.0.1:9/");

    std::thread forker(forkInALoop);
    waitForForks(1);  // the forking is under way before the first call

    const velkora_delegate delegate{nullptr, ignoreTrack, ignoreIncentive};
    if (std::strcmp(argv[1], "set_delegate") == 0) {
        velkora_set_delegate(&delegate);
    } else {
        const char* sources[] = {"app"};
        velkora_configurations* configurations =
            velkora_configurations_create("account-1", "client-1", nullptr, nullptr, false, nullptr, nullptr, 0, sources, 1);
        velkora_configure_with_delegate(configurations, &delegate);
        velkora_configurations_free(configurations);
    }

    // A few forks with the library made, then the app leaves.
    waitForForks(forks.load() + 3);
    forking = false;
    forker.join();
    velkora_set_delegate(nullptr);
    return 0;
}
