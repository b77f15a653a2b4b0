// torvin-test-server: the project's streaming server as a program, for a host author to run a
// host against (see --help). It serves an IPC address, a WebSocket port or both, answers each
// handshake with the chosen capabilities, prints what arrives, echoes it when asked and sends
// payloads, fragments, task status and voice-assistant results on command.

#include "IpcServerEnd.h"
#include "TaskStatusSend.h"
#include "TestServerCommands.h"
#include "TestServerLink.h"
#include "TestServerOptions.h"
#include "WebSocketServerEnd.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Torvin::TestServer;

constexpr int kUsageError = 64;
// Sends to a link without a peer give up after this long rather than hold the command line.
constexpr auto kSendTimeout = std::chrono::seconds(2);

// Lines from the watch threads and the command thread, never mixed; flushed at once, so that a
// pipe or a file sees each line as it happens.
void PrintLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void SendStatus(const Command& command) {
    std::vector<char> taskId(command.data.begin(), command.data.end());
    taskId.push_back('\0');
    long answer = 0;
    std::string error;
    if (Torvin::TaskStatus::SendTaskStatus(command.pid, command.status, std::move(taskId), answer,
                                           error) == Torvin::TaskStatus::SendResult::Answered) {
        PrintLine("sent task status " + std::to_string(command.status) + " for task " +
                  command.data + " to process " + std::to_string(command.pid));
    } else {
        PrintLine(error);
    }
}

// Runs the commands of standard input until "quit" or its end.
void RunCommands(const std::vector<ServedLink*>& links, std::mutex& linksInUse) {
    for (std::string line; std::getline(std::cin, line);) {
        const ParsedCommand parsed = ParseCommand(line);
        if (!parsed.error.empty()) {
            PrintLine(parsed.error);
            continue;
        }
        if (!parsed.command) {
            continue;
        }
        const Command& command = *parsed.command;
        if (command.kind == Command::Kind::Quit) {
            return;
        }
        if (command.kind == Command::Kind::Help) {
            std::fputs(kProgramUsage, stdout);
            std::fflush(stdout);
            continue;
        }
        if (command.kind == Command::Kind::Status) {
            SendStatus(command);
            continue;
        }
        std::lock_guard<std::mutex> lock(linksInUse);
        bool sent = false;
        for (ServedLink* link : links) {
            if (link->HasHost()) {
                link->Send(command);
                sent = true;
            }
        }
        if (!sent) {
            PrintLine("no host has shaken hands yet; nothing sent");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedOptions parsed =
        ParseProgramOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "torvin-test-server: %s\n\n%s", parsed.error.c_str(), kProgramUsage);
        return kUsageError;
    }
    const ProgramOptions& options = parsed.options;
    if (options.help) {
        std::fputs(kProgramUsage, stdout);
        return 0;
    }

    // Ctrl-C and SIGTERM are taken by this thread alone (every later thread inherits the mask),
    // so that a stop always closes the links and removes the IPC socket file.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    SessionOptions sessionOptions;
    sessionOptions.answerHandshake = options.answerHandshake;
    sessionOptions.capabilityFlags = options.capabilityFlags;
    const std::string offer =
        options.answerHandshake
            ? "answering handshakes with " + DescribeCapabilityFlags(options.capabilityFlags)
            : "leaving handshakes unanswered";

    std::unique_ptr<IpcServerEnd> ipc;
    std::unique_ptr<WebSocketServerEnd> webSocket;
    std::vector<std::unique_ptr<ServedLink>> links;
    if (options.ipcAddress) {
        ipc = std::make_unique<IpcServerEnd>(*options.ipcAddress, sessionOptions, kSendTimeout);
        if (!ipc->Bind()) {
            std::fprintf(stderr, "torvin-test-server: cannot bind %s\n",
                         options.ipcAddress->c_str());
            return 1;
        }
        links.push_back(
            std::make_unique<ServedLink>("ipc", ipc->GetSession(), options.echo, PrintLine));
        PrintLine("ipc: listening on " + *options.ipcAddress + ", " + offer);
    }
    if (options.wsPort) {
        webSocket = std::make_unique<WebSocketServerEnd>(sessionOptions, kSendTimeout);
        if (!webSocket->Start(*options.wsPort)) {
            std::fprintf(stderr, "torvin-test-server: cannot listen on port %u\n",
                         static_cast<unsigned>(*options.wsPort));
            return 1;
        }
        links.push_back(std::make_unique<ServedLink>("ws", webSocket->GetSession(), options.echo,
                                                     PrintLine, webSocket.get()));
        PrintLine("ws: listening on ws://127.0.0.1:" + std::to_string(webSocket->Port()) +
                  "/datachannel (host: TORVIN_ENV_DATACHANNEL_WS_PORT=" +
                  std::to_string(webSocket->Port()) + "), " + offer);
    }

    std::vector<ServedLink*> served;
    for (const auto& link : links) {
        served.push_back(link.get());
    }
    // The command thread raises SIGTERM at the end of its input, so that one wait serves every
    // way of stopping.
    std::mutex linksInUse;
    std::atomic<bool> inputEnded{false};
    std::thread commands([&] {
        RunCommands(served, linksInUse);
        inputEnded.store(true);
        kill(getpid(), SIGTERM);
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);

    // A command still running ends first; one that would come later finds no links.
    std::unique_lock<std::mutex> lock(linksInUse);
    links.clear();
    served.clear();
    if (webSocket) {
        webSocket->Stop();
    }
    if (ipc) {
        ipc->Close();
    }
    PrintLine("stopped");
    if (inputEnded.load()) {
        lock.unlock();
        commands.join();
        return 0;
    }
    // The command thread is blocked reading the input, which nothing can end from here; the lock
    // stays held, so it can touch no link before the process ends.
    commands.detach();
    std::_Exit(0);
}
