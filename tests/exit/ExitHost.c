/* A C host, linked with the module, that returns from main with the module's threads running:
 *   torvin-exit-host <mode> <task id> <marker file>
 * mode idle:  connect, then return;
 * mode data:  connect, then return while the data callback is blocked for good;
 * mode voice: connect, register the voice callback, then return while it is blocked for good.
 * Each callback appends a line to the marker file; one that runs after main has returned
 * appends "late <callback>". Exit status: main's 0, or 1 when a step did not happen in time. */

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

static void Mark(const char* callback) {
    char line[64] = "late ";
    const char* text = callback;
    if (atomic_load(&g_mainReturned)) {
        strncat(line, callback, sizeof line - strlen(line) - 2);
        text = line;
    }
    /* write(2) only: the C library's own state may already be gone. */
    if (write(g_marker, text, strlen(text)) < 0 || write(g_marker, "\n", 1) < 0) {
        _exit(3);
    }
}

static void BlockForGood(void) {
    atomic_store(&g_blocked, 1);
    for (;;) {
        pause();
    }
}

static void OnConnected(void* user) {
    (void)user;
    Mark("connected");
    atomic_store(&g_connected, 1);
}

static void OnData(int type, const char* data, size_t size, void* user) {
    (void)type;
    (void)data;
    (void)size;
    Mark("data");
    if (user != NULL) {
        BlockForGood();
    }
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
    BlockForGood();
}

/* True once `flag` is set; false after ten seconds. */
static int WaitFor(atomic_int* flag) {
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000; ++i) {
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
    const char* mode = argv[1];
    g_marker = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_marker < 0) {
        return 1;
    }
    /* A non-null user pointer makes the data callback block. */
    static int blockData;
    void* user = strcmp(mode, "data") == 0 ? &blockData : NULL;
    if (vq_client_start(argv[2], OnConnected, OnData, OnDisconnected, user) != 0 ||
        !WaitFor(&g_connected)) {
        return 1;
    }
    if (strcmp(mode, "voice") == 0 && vq_client_register_aivoice_callback(OnVoice, NULL) != 0) {
        return 1;
    }
    Mark("ready");
    if (strcmp(mode, "idle") != 0 && !WaitFor(&g_blocked)) {
        return 1;
    }
    atomic_store(&g_mainReturned, 1);
    return 0;
}
