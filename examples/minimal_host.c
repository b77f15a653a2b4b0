/* A minimal host of the data-channel module: start, wait for the connection, send one payload,
 * wait for one payload back, register the voice-assistant callback once the handshake offered
 * it, stop. Build it against the installed headers:
 *
 *   cc -pthread minimal_host.c $(pkg-config --cflags --libs TorvinDataChannel) -o minimal_host
 *
 * and run it as `minimal_host <task id>` against a streaming server, e.g. the project's test
 * server started as `torvin-test-server --ipc <task id> --echo` in the same directory. */
#include <TorvinDataChannel.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* What the callbacks tell the main thread. They run on the module's threads. */
struct HostState {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int connected;
    int received;
};

static void OnConnected(void* userData) {
    struct HostState* state = userData;
    pthread_mutex_lock(&state->mutex);
    state->connected = 1;
    pthread_cond_broadcast(&state->changed);
    pthread_mutex_unlock(&state->mutex);
}

static void OnData(int type, const char* data, size_t size, void* userData) {
    struct HostState* state = userData;
    /* `data` is valid only during this call: copy what is kept. */
    printf("received %s payload of %zu bytes: %.*s\n", type == 1 ? "a binary" : "a text", size,
           type == 1 ? 0 : (int)size, data);
    pthread_mutex_lock(&state->mutex);
    state->received += 1;
    pthread_cond_broadcast(&state->changed);
    pthread_mutex_unlock(&state->mutex);
}

static void OnDisconnected(int reason, void* userData) {
    (void)userData;
    /* 1: the server does not offer the data channel; 0: the link closed or failed. */
    printf("disconnected, reason %d\n", reason);
}

static void OnTaskStatus(int status, const char* taskId, void* userData) {
    (void)userData;
    printf("task status %d for task %s\n", status, taskId);
}

static void OnVoice(const vq_aivoice_data* voice, void* userData) {
    (void)userData;
    printf("voice-assistant result %u: %s\n", voice->id,
           voice->type == 1 ? voice->online_url : "audio bytes");
}

/* Waits until `*flag` reaches `value`, for at most `seconds`; 1 when it did. */
static int WaitFor(struct HostState* state, const int* flag, int value, int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&state->mutex);
    int timedOut = 0;
    while (*flag < value && !timedOut) {
        timedOut = pthread_cond_timedwait(&state->changed, &state->mutex, &deadline) != 0;
    }
    const int reached = *flag >= value;
    pthread_mutex_unlock(&state->mutex);
    return reached;
}

int main(int argc, char** argv) {
    static struct HostState state = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
    /* Without a task id the module looks one up (TORVIN_ENV_TASKID, among others). */
    const char* taskId = argc > 1 ? argv[1] : NULL;

    vq_client_register_taskstatus_callback(OnTaskStatus, NULL);
    if (vq_client_start(taskId, OnConnected, OnData, OnDisconnected, &state) != VQ_OK) {
        /* VQ_ERR_START_FAILED: no task id was given or found, or no link could begin; the
         * module's log says which ("Error Connection Id:" for the latter). */
        fprintf(stderr, "the module did not start\n");
        return 1;
    }
    /* 0 means only that a connection attempt began: the connected callback tells the rest. */
    if (!WaitFor(&state, &state.connected, 1, 30)) {
        fprintf(stderr, "no connection within 30 seconds\n");
        return 1;
    }

    const char greeting[] = "hello from the minimal host";
    const int queued = vq_client_send(0, greeting, strlen(greeting));
    if (queued != (int)strlen(greeting)) {
        /* VQ_ERR_NOT_CONNECTED: not connected (any more); VQ_ERR_NOT_OFFERED: the data channel
         * is not offered. */
        fprintf(stderr, "the payload was not queued: %d\n", queued);
        return 1;
    }
    if (!WaitFor(&state, &state.received, 1, 30)) {
        fprintf(stderr, "no payload arrived within 30 seconds\n");
        return 1;
    }

    /* The handshake answer has arrived (the connected callback ran after it): the voice
     * assistant can be registered now if the server offered it; VQ_ERR_NOT_OFFERED when it
     * did not. */
    const int voice = vq_client_register_aivoice_callback(OnVoice, NULL);
    printf("voice assistant %s\n", voice == VQ_OK ? "registered" : "not offered");

    /* Stops sending; what is still queued stays unsent. The module tears itself down at exit. */
    vq_client_stop();
    return 0;
}
