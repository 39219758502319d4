// The transfer queue's cost per file: 1,000 small files (4 KB each) sent by a FileTransferQueue over one
// FTP connection to a local pyftpdlib server, against curl sending the same files in one invocation
// (`curl -T "{f0000,f0001,...}" ftp://.../folder/`, one connection, its URL glob). Prints the time per
// file of each and the difference. LUMO_BENCH_FILES sets the number of files.
// Not a test: run it by hand on a release build.

#include "BenchSupport.h"

#include "transfer/FTPConnSettings.h"
#include "transfer/FileTransferQueue.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using lumo::bench::shellQuoted;

namespace {

// pyftpdlib serving `root`, started on a free port; stopped when it goes.
class Server {
public:
    explicit Server(const std::string& root) {
        const std::string command = "echo $$; exec /usr/bin/python3 " +
                                    shellQuoted(std::string(LUMO_SERVERS_DIR) + "/ftp_server.py") +
                                    " --root " + shellQuoted(root) +
                                    " --user photo --password secret 2>/dev/null";
        m_out = popen(command.c_str(), "r");
        if (!m_out || std::fscanf(m_out, "%d\nready %d", &m_pid, &m_port) != 2)
            m_port = 0;
    }
    ~Server() {
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
        if (m_out)
            pclose(m_out);
    }
    int port() const { return m_port; }

private:
    FILE* m_out = nullptr;
    int m_pid = 0;
    int m_port = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    const char* count = std::getenv("LUMO_BENCH_FILES");
    const int files = count && std::atoi(count) > 0 ? std::atoi(count) : 1000;
    const fs::path work = fs::temp_directory_path() / ("lumo-ftp-queue-bench-" + std::to_string(::getpid()));
    const fs::path local = work / "local", root = work / "root";
    fs::create_directories(local);
    fs::create_directories(root / "queue");
    fs::create_directories(root / "curl");
    std::vector<std::string> names;
    std::string block(4096, '\0');
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.jpg", i);
        names.push_back(name);
        for (std::size_t b = 0; b < block.size(); ++b)
            block[b] = static_cast<char>((i * 131 + b * 7) & 0xFF);
        std::ofstream(local / name, std::ios::binary) << block;
    }

    Server server(root.string());
    if (server.port() == 0) {
        std::fprintf(stderr, "the FTP server did not start\n");
        return 1;
    }

    FTPConnSettingsStruct settings;
    settings.ftpServer = "127.0.0.1";
    settings.ftpPort = server.port();
    settings.username = "photo";
    settings.password = "secret";
    double queueSeconds = 0;
    bool queueOK = true;
    {
        FileTransferQueue queue(settings, (work / "FileTransferLog.tsv").string());
        for (const std::string& name : names)
            queue.add((local / name).string(), "/queue", name);
        const auto start = std::chrono::steady_clock::now();
        queue.start();
        queue.wait();
        queueSeconds = secondsSince(start);
        for (const FileTransferEntry& entry : queue.entries())
            queueOK = queueOK && entry.result == FileTransferEntry::kResultOK;
    }

    std::string glob = "{";
    for (const std::string& name : names)
        glob += (glob.size() > 1 ? "," : "") + name;
    glob += "}";
    const double curlSeconds =
        lumo::bench::timed("cd " + shellQuoted(local.string()) + " && curl -sS -T " + shellQuoted(glob) +
                           " ftp://photo:secret@127.0.0.1:" + std::to_string(server.port()) + "/curl/");
    std::size_t arrived = 0;
    for (const std::string& name : names)
        arrived += fs::exists(root / "queue" / name) + fs::exists(root / "curl" / name);

    std::printf("files: %d of 4096 bytes, one connection each way\n", files);
    std::printf("queue: %.3f s, %.2f ms per file%s\n", queueSeconds, queueSeconds * 1000 / files,
                queueOK ? "" : " (some failed)");
    if (curlSeconds > 0)
        std::printf("curl -T {glob}: %.3f s, %.2f ms per file\n", curlSeconds, curlSeconds * 1000 / files);
    else
        std::printf("curl failed\n");
    std::printf("queue overhead over curl: %.2f ms per file; %zu of %d copies arrived\n",
                (queueSeconds - std::abs(curlSeconds)) * 1000 / files, arrived, 2 * files);
    fs::remove_all(work);
    return queueOK && curlSeconds > 0 ? 0 : 1;
}
