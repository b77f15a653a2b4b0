/* The module's C interface for hosts.
 *
 * Every pointer the module hands to a host callback is valid only during that call; every pointer
 * the host hands to the module is copied before the call returns. */
#ifndef TORVIN_DATA_CHANNEL_H
#define TORVIN_DATA_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(TORVIN_DC_BUILDING_MODULE)
#define TORVIN_DC_API __declspec(dllexport)
#else
#define TORVIN_DC_API __declspec(dllimport)
#endif
#else
#define TORVIN_DC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* At process end (exit(), or main returning) the module tears down before the host's later static
 * objects: from then on no callback begins, and a callback still running is waited for about a
 * second at most, then left running while the process ends. */

/* Runs on the link's receiving thread after each handshake answer while the data channel is
 * offered. No lock of the module is held; it may send, but must not start or stop the client. */
typedef void (*vq_connected_callback)(void* userData);

/* Runs on the module's "message queue" thread, once per received payload, in arrival order, with
 * no lock of the module held. `type` is 1 for a binary payload and 0 for text; `data` (followed
 * by a NUL byte not counted in `size`, which may be 0) is valid only during the call. */
typedef void (*vq_data_callback)(int type, const char* data, size_t size, void* userData);

/* Runs on the link's receiving thread: `reason` 1 after a handshake answer that does not offer
 * the data channel, 0 whenever the link reports its connection closed or failed. No lock of the
 * module is held; it must not start or stop the client. */
typedef void (*vq_disconnected_callback)(int reason, void* userData);

/* Runs on the task-id window's thread after each received status, or on the registering thread
 * when a task id was already received, with the module's task lock held: it must not register a
 * task-status callback itself. `status` is 0 or 1; `taskId` is never empty and valid only during
 * the call. */
typedef void (*vq_taskstatus_callback)(int status, const char* taskId, void* userData);

/* One voice-assistant result as handed to vq_aivoice_callback: either a URL to the audio
 * (type 1) or audio bytes (type 0: one slice, or a whole joined from slices). The texts are
 * NUL-terminated; the bytes of a joined whole are not. Lengths are byte counts. Natural
 * alignment, no packing: the layout is part of the interface. */
typedef struct vq_aivoice_data {
    uint8_t type;            /* 1: URL result, 0: audio bytes */
    uint32_t id;             /* the result's audio id */
    const char* online_url;  /* type 1: the URL; type 0: null */
    uint32_t online_url_len; /* type 0: 0 */
    const char* nlg;         /* the result's text, never null, may be empty */
    uint32_t nlg_len;
    uint32_t slice_index; /* one slice: its index; a joined whole and type 1: 0 */
    uint32_t param1;      /* type 0: passed through from the server; type 1: 0 */
    uint32_t param2;      /* type 0: passed through from the server; type 1: 0 */
    const char* data;     /* type 0: the audio bytes; type 1: null */
    uint32_t data_len;
    uint8_t last; /* type 0: the slice is the result's last; type 1: 0 */
} vq_aivoice_data;

/* Runs on the module's voice-assistant thread with the module's audio lock held: a
 * voice-assistant registration from inside it is refused (-6). `data` is valid only during the
 * call. */
typedef void (*vq_aivoice_callback)(const vq_aivoice_data* data, void* userData);

/* Result codes (int). The values are part of the interface and never change. The interface's
 * own: VQ_OK, or a payload's size from a send, is success, as each function below says. */
#define VQ_OK 0
/* Send: no transport yet, or its link is not connected. Voice registration: no client. */
#define VQ_ERR_NOT_CONNECTED (-1)
/* Send: the data channel is not offered. Voice registration: the data channel or the voice
 * assistant is not offered. */
#define VQ_ERR_NOT_OFFERED (-2)
/* Start: no task id was given or found, or no transport began to connect. */
#define VQ_ERR_START_FAILED (-3)
/* Start: refused as a repeated start (never returned: every start is accepted). */
#define VQ_ERR_REPEATED_START (-4)

/* This module's additions, each written to the log as an error line naming the function: */
/* Send: invalid argument, null `data` with a `size` above 0 or a `size` of 2^31 or more (the
 * result could not carry it); checked first, before -1 and -2, and before any byte of `data` is
 * read. */
#define VQ_ERR_INVALID_ARGUMENT (-5)
/* Voice registration: called from inside the voice-assistant callback, whose lock it would wait
 * for for ever; nothing is changed. */
#define VQ_ERR_IN_AIVOICE_CALLBACK (-6)
/* Any function with a result: the call failed inside the module (an exception, such as lack of
 * memory); nothing was queued or registered, but a start may already have replaced the
 * transport. The functions without a result simply return. No function lets an exception out. */
#define VQ_ERR_INTERNAL (-7)

/* Starts the client with `taskId` (null or empty: the task id is looked up) and the three
 * callbacks, which share `userData`; a null callback is accepted and skipped. 0 once a transport
 * has begun to connect (the callbacks tell later whether the server answered); -3 when no task
 * id was given or found, or no transport began to connect; -7. A start without a stop replaces
 * the transport and the callbacks. Must not overlap another start, a stop or a registration,
 * nor run inside one of the module's callbacks; a send that overlaps it (from the data callback,
 * say) is safe and goes to the old transport, to none (-1) or to the new one. */
TORVIN_DC_API int vq_client_start(const char* taskId, vq_connected_callback onConnected,
                                  vq_data_callback onData, vq_disconnected_callback onDisconnected,
                                  void* userData);

/* Stops sending: the transport's send worker ends, payloads still queued stay unsent. The link
 * stays open, so payloads, task status and audio keep arriving. Must not overlap any other call
 * of this interface. */
TORVIN_DC_API void vq_client_stop(void);

/* Queue `size` bytes at `data` (copied before the call returns; null allowed when `size` is 0)
 * as a binary payload when `type` is 1, as text otherwise. Returns `size` when queued, 0 for an
 * empty payload, -5 for null data with a size above 0 or a size of 2^31 or more (checked first),
 * then -1 before a start or while the link is not connected, -2 while the data channel is not
 * offered; -7. The router variant tags the payload with `router` and never fragments it.
 * Any thread, also from the module's callbacks; one thread's payloads leave in call order. */
TORVIN_DC_API int vq_client_send(int type, const char* data, size_t size);
TORVIN_DC_API int vq_client_sendEx(int type, const char* data, size_t size, int router);

/* Registers the task-status callback (null stops the reports), replacing an earlier one; when a
 * task id has already been received the new callback is called at once on this thread. */
TORVIN_DC_API void vq_client_register_taskstatus_callback(vq_taskstatus_callback callback,
                                                          void* userData);

/* Registers the voice-assistant callback (null drops the audio), replacing an earlier one. 0 when
 * registered; -2 while the data channel or the voice assistant is not offered; -1 without a
 * client; -6 when called from inside the voice-assistant callback; -7. Waits while a
 * voice-assistant callback runs on another thread. */
TORVIN_DC_API int vq_client_register_aivoice_callback(vq_aivoice_callback callback, void* userData);

#ifdef __cplusplus
}
#endif

#endif /* TORVIN_DATA_CHANNEL_H */
