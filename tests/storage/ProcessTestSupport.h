// Helpers of the tests that fork a second process to share a database file: whole messages over a stream
// socket, and the descriptors a child must close so that it does not share its parent's byte locks.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Whole messages over a stream socket: False when the other end is gone (never SIGPIPE) or, on a socket
// with a receive timeout, silent.
inline bool Send(int Fd, const void* Buffer, std::size_t Count) {
    return ::send(Fd, Buffer, Count, MSG_NOSIGNAL) == ssize_t(Count);
}

inline bool Receive(int Fd, void* Buffer, std::size_t Count) {
    return ::recv(Fd, Buffer, Count, MSG_WAITALL) == ssize_t(Count);
}

// The descriptors a forked child inherited on files of Folder: the parent's handles, whose byte locks the
// child would share (open-file-description locks belong to the description, not the process).
inline void CloseInheritedFiles(const std::string& Folder) {
    std::vector<int> Close;
    if (DIR* D = ::opendir("/proc/self/fd")) {
        while (const dirent* E = ::readdir(D)) {
            const int Fd = std::atoi(E->d_name);
            char Target[4096];
            const std::string Link = std::string("/proc/self/fd/") + E->d_name;
            const ssize_t N = ::readlink(Link.c_str(), Target, sizeof Target - 1);
            if (Fd > 2 && N > 0 && std::string(Target, std::size_t(N)).rfind(Folder, 0) == 0) Close.push_back(Fd);
        }
        ::closedir(D);
    }
    for (int Fd : Close) ::close(Fd);
}

// A forked process that answers fixed-size messages over a stream socket. Start forks and runs Serve(Socket)
// in the child, which must end with _exit; the parent's receives give up after TimeoutSeconds. The process is
// killed and reaped when the object goes.
class TForkedPeer {
public:
    TForkedPeer() = default;
    ~TForkedPeer() { Reap(true); }
    TForkedPeer(const TForkedPeer&) = delete;
    TForkedPeer& operator=(const TForkedPeer&) = delete;

    // False when no process could be started.
    template <class TServe>
    bool Start(int TimeoutSeconds, TServe&& Serve) {
        int Ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, Ends) != 0) return false;
        FPid = ::fork();
        if (FPid == 0) {
            ::close(Ends[0]);
            Serve(Ends[1]);
            ::_exit(0);
        }
        ::close(Ends[1]);
        FSocket = Ends[0];
        const timeval Timeout{TimeoutSeconds, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
        return FPid > 0;
    }
    // One whole message from the process; False when it is gone or silent.
    template <class TMessage>
    bool Receive(TMessage& Message) {
        return FPid > 0 && ::Receive(FSocket, &Message, sizeof Message);
    }
    // Request sent, Answer received whole; False when the process is gone or silent.
    template <class TRequest, class TAnswer>
    bool Ask(const TRequest& Request, TAnswer& Answer) {
        return FPid > 0 && Send(FSocket, &Request, sizeof Request) && Receive(Answer);
    }
    // Waits for the process to end (killed first when Kill) and answers its wait status, -1 when there was
    // none; the socket goes.
    int Reap(bool Kill) {
        int Status = -1;
        if (FPid > 0) {
            if (Kill) ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &Status, 0);
        }
        FPid = -1;
        if (FSocket >= 0) ::close(FSocket);
        FSocket = -1;
        return Status;
    }

private:
    pid_t FPid = -1;
    int FSocket = -1;
};
