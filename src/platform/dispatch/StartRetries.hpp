#pragma once

#include <memory>

namespace velkora::platform {

/// Thread starts that failed, tried again until they succeed so that work left waiting for a
/// thread goes on once threads can be started again, without waiting for another call to start
/// one. One thread of its own ("velkora.retry") tries them, pausing 1 ms after a failure and twice
/// as long after each further one, up to a quarter of a second; it sleeps while nothing is owed.
///
/// What owes a start embeds a Node in its state, so owing one needs no memory: it works when
/// memory is what ran out. A node's owner calls owe() with or without its own lock held; the
/// retry thread calls retryStarts() holding no lock of its own.
class StartRetries {
public:
    class Node {
    public:
        /// Tries the owed starts again; true when nothing is owed any more.
        virtual bool retryStarts() noexcept = 0;

    protected:
        Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        ~Node() = default;

    private:
        friend class StartRetries;
        // Guarded by the retries' mutex.
        Node* next_ = nullptr;
        bool listed_ = false;
        bool owedAgain_ = false;      // owed since its last try began
        std::shared_ptr<void> keep_;  // the owner, kept while a start is owed
    };

    /// Notes that `node` owes a start. `keepAlive`, when given, keeps the node's owner until
    /// the start is made. Allocates nothing.
    static void owe(Node& node, std::shared_ptr<void> keepAlive = nullptr) noexcept;

    /// Starts the retry thread unless it runs; true when it runs. Whatever starts threads calls
    /// this first, so that the retry thread exists by the time threads run out.
    static bool prepare() noexcept;

    /// The retry thread of the process runs.
    static bool running() noexcept;

private:
    struct Loop;
};

}  // namespace velkora::platform
