/* A C host, linked with the module, that returns from main with the module's threads running:
 *   torvin-exit-host <mode> <task id> <marker file>
 * mode idle:      connect, then return;
 * mode connected: return while the connected callback is blocked for good (the link's thread);
 * mode data:      return while the data callback is blocked for good;
 * mode voice:     register the voice callback, return while it is blocked for good;
 * mode task:      register the task-status callback, return while it is blocked for good (the
 *                 window thread).
 * Each callback appends its name to the marker file, "late <name>" when it runs after main has
 * returned; "ready" tells the test that the host waits for the blocking call. Exit status: main's
 * 0, or 1 when a step did not happen in time. */

#include "TorvinDataChannel.h"

#include <fcntl.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_int g_mainReturned;
static atomic_int g_connected;
static atomic_int g_blocked;
static int g_marker = -1;
static const char* g_mode = "";

static void Mark(const char* callback) {
    char line[64] = "late ";
    const char* text = callback;
    if (atomic_load(&g_mainReturned)) {
        strncat(line, callback, sizeof line - strlen(line) - 1);
        text = line;
    }
    /* write(2) only: the C library's own state may already be gone. */
    if (write(g_marker, text, strlen(text)) < 0 || write(g_marker, "\n", 1) < 0) {
        _exit(3);
    }
}

/* The callback of the host's mode never returns. */
static void MaybeBlock(const char* callback) {
    if (strcmp(g_mode, callback) != 0) {
        return;
    }
    atomic_store(&g_blocked, 1);
    for (;;) {
        pause();
    }
}

static void OnConnected(void* user) {
    (void)user;
    Mark("connected");
    atomic_store(&g_connected, 1);
    MaybeBlock("connected");
}

static void OnData(int type, const char* data, size_t size, void* user) {
    (void)type;
    (void)data;
    (void)size;
    (void)user;
    Mark("data");
    MaybeBlock("data");
}

static void OnDisconnected(int reason, void* user) {
    (void)reason;
    (void)user;
    Mark("disconnected");
}

static void OnVoice(const vq_aivoice_data* record, void* user) {
    (void)record;
    (void)user;
    Mark("voice");
    MaybeBlock("voice");
}

static void OnTaskStatus(int status, const char* taskId, void* user) {
    (void)status;
    (void)taskId;
    (void)user;
    Mark("task");
    MaybeBlock("task");
}

/* True once `flag` is set; false after thirty seconds. */
static int WaitFor(atomic_int* flag) {
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 3000; ++i) {
        if (atomic_load(flag)) {
            return 1;
        }
        nanosleep(&step, NULL);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        return 1;
    }
    g_mode = argv[1];
    g_marker = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_marker < 0) {
        return 1;
    }
    if (vq_client_start(argv[2], OnConnected, OnData, OnDisconnected, NULL) != 0 ||
        !WaitFor(&g_connected)) {
        return 1;
    }
    if (strcmp(g_mode, "voice") == 0 && vq_client_register_aivoice_callback(OnVoice, NULL) != 0) {
        return 1;
    }
    if (strcmp(g_mode, "task") == 0) {
        vq_client_register_taskstatus_callback(OnTaskStatus, NULL);
    }
    if (strcmp(g_mode, "connected") != 0) {
        Mark("ready");
    }
    if (strcmp(g_mode, "idle") != 0 && !WaitFor(&g_blocked)) {
        return 1;
    }
    atomic_store(&g_mainReturned, 1);
    return 0;
}
