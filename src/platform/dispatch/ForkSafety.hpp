#pragma once

#include <functional>

namespace velkora::platform {

/// Marks this process as the one the library's threads run in; the first call counts.
void markLibraryProcess() noexcept;

/// True in a process made by fork() from the marked one: none of the library's threads exist
/// here, so nothing queued would ever run. Touches no lock.
bool inForkedChild() noexcept;

/// Makes a lock safe to use in a forked child: `lock` is run just before every fork(), and
/// `unlock` just after it, in the parent and in the child alike, so the child never finds it
/// held by a thread that does not exist there. Locks are taken in ascending `rank` (a lock
/// taken while another is held ranks after it) and released in reverse; `inChild` runs in the
/// child while they are all held. Add them while the library loads (from namespace-scope
/// initializers), before any thread could fork or hold them.
void addForkLock(int rank, std::function<void()> lock, std::function<void()> unlock,
                 std::function<void()> inChild = {});

}  // namespace velkora::platform
