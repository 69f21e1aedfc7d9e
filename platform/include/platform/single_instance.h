#pragma once
// One running installer per user. The first start holds a lock named after the installer in
// the user's runtime folder and listens on a local socket beside it; a later start finds the
// lock taken, tells the first one to show itself and ends.
//
// POSIX only: the Windows installer finds its running window by title instead.

#include <string>

namespace platform {

// $XDG_RUNTIME_DIR when it names a folder, else a folder of this user's own under /tmp
// (created with mode 0700; refused when it exists with another owner or wider rights).
// Empty when neither is usable.
std::string userRuntimeFolder();

class SingleInstance {
  public:
    enum class Outcome {
        First,     // this process is the one instance; listenHandle() is watchable
        Notified,  // another instance runs and was asked to show itself
        Failed,    // the runtime folder or the lock could not be used
    };

    SingleInstance() = default;
    ~SingleInstance();  // releases the lock and removes the socket when this process held them
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // name: the installer's name, used for "<name>.lock" and "<name>.sock"; folder: where to
    // put them (normally userRuntimeFolder()).
    Outcome acquire(const std::string& name, const std::string& folder);

    // Turns readable when a later start has connected (First only); -1 otherwise.
    int listenHandle() const { return listenFd_; }

    // Accepts one waiting request; true when it asked this instance to show itself.
    bool takeShowRequest();

  private:
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string socketPath_;
};

}  // namespace platform
