#pragma once
// A second process with a session of its own, for the tests and drills in which two processes
// want one board. It is forked at construction (best before this process starts threads of its
// own) and then waits for one-letter orders on a pipe:
//   'P'<path>  remember the device's path         'T'  take the device (open a session on it)
//   'R'        hard reset through that session
// Each order gets a one-byte answer: 'K' done, 'F' the reset returned another status, 'E' an
// exception. Destruction closes the pipes; the child then destroys its session and exits, and is
// reaped. No GoogleTest here: the drills under bench/ share it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "trelk/trelkimpl.hpp"

namespace sessiontest {

class OtherProcess {
public:
    // How long ask() waits for an answer: long enough for any honest one on a crowded machine.
    static constexpr std::chrono::milliseconds kAnswerDeadline{20'000};

    explicit OtherProcess(trelk::SessionTiming timing) {
        int toChild[2];
        int toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) throw std::system_error(errno, std::system_category(), "pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::system_category(), "fork");
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            serve(toChild[0], toParent[1], std::move(timing));
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        orders_ = toChild[1];
        answers_ = toParent[0];
    }
    ~OtherProcess() {
        ::close(orders_);
        ::close(answers_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends an order (and a text) and waits for the one-byte answer; 0 when none came in time.
    char ask(char order, const std::string& text = {}) {
        std::string message(1, order);
        message += text;
        message.push_back('\n');
        if (::write(orders_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return 0;
        pollfd p{answers_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kAnswerDeadline.count())) != 1) return 0;
        char answer = 0;
        return ::read(answers_, &answer, 1) == 1 ? answer : 0;
    }
    void kill() { ::kill(pid_, SIGKILL); }

private:
    [[noreturn]] static void serve(int orders, int answers, trelk::SessionTiming timing) {
        std::unique_ptr<trelk::TrelkImpl> session;
        std::string path;
        std::string line;
        char c = 0;
        while (::read(orders, &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            char answer = 'F';
            try {
                switch (line[0]) {
                    case 'P':
                        path = line.substr(1);
                        answer = 'K';
                        break;
                    case 'T':
                        session = std::make_unique<trelk::TrelkImpl>(timing);
                        session->open(path);
                        answer = 'K';
                        break;
                    case 'R':
                        if (!session) throw std::logic_error("no session to reset");
                        answer = session->reset(trelk::ResetType::Hard) == trelk::TeensyStatus::Success ? 'K' : 'F';
                        break;
                }
            } catch (...) {
                answer = 'E';
            }
            line.clear();
            if (::write(answers, &answer, 1) != 1) break;
        }
        session.reset();
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int orders_ = -1;
    int answers_ = -1;
};

}  // namespace sessiontest
