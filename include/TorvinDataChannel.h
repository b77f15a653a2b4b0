/* The module's C interface for hosts.
 *
 * Every pointer the module hands to a host callback is valid only during that call; every pointer
 * the host hands to the module is copied before the call returns. */
#ifndef TORVIN_DATA_CHANNEL_H
#define TORVIN_DATA_CHANNEL_H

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

/* Runs on the module's voice-assistant thread with the module's audio lock held: it must not
 * register a voice-assistant callback itself. `data` is valid only during the call. */
typedef void (*vq_aivoice_callback)(const vq_aivoice_data* data, void* userData);

#ifdef __cplusplus
}
#endif

#endif /* TORVIN_DATA_CHANNEL_H */
