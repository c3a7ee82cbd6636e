// Helpers of the tests that fork a second process to share a database file: whole messages over a stream
// socket, and the descriptors a child must close so that it does not share its parent's byte locks.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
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
