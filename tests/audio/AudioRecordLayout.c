/* The voice-assistant record as a C host sees it: the natural layout of 64-bit Windows. */
#include "TorvinDataChannel.h"

#include <stddef.h>

_Static_assert(offsetof(vq_aivoice_data, type) == 0, "type");
_Static_assert(offsetof(vq_aivoice_data, id) == 4, "id");
_Static_assert(offsetof(vq_aivoice_data, online_url) == 8, "online_url");
_Static_assert(offsetof(vq_aivoice_data, online_url_len) == 16, "online_url_len");
_Static_assert(offsetof(vq_aivoice_data, nlg) == 24, "nlg");
_Static_assert(offsetof(vq_aivoice_data, nlg_len) == 32, "nlg_len");
_Static_assert(offsetof(vq_aivoice_data, slice_index) == 36, "slice_index");
_Static_assert(offsetof(vq_aivoice_data, param1) == 40, "param1");
_Static_assert(offsetof(vq_aivoice_data, param2) == 44, "param2");
_Static_assert(offsetof(vq_aivoice_data, data) == 48, "data");
_Static_assert(offsetof(vq_aivoice_data, data_len) == 56, "data_len");
_Static_assert(offsetof(vq_aivoice_data, last) == 60, "last");
_Static_assert(sizeof(vq_aivoice_data) == 64, "size");

/* Reads a record the module filled, field by field, the way a C host does. */
void TorvinTestReadRecordFromC(const vq_aivoice_data* record, unsigned long long fields[12]) {
    fields[0] = record->type;
    fields[1] = record->id;
    fields[2] = (unsigned long long)(size_t)record->online_url;
    fields[3] = record->online_url_len;
    fields[4] = (unsigned long long)(size_t)record->nlg;
    fields[5] = record->nlg_len;
    fields[6] = record->slice_index;
    fields[7] = record->param1;
    fields[8] = record->param2;
    fields[9] = (unsigned long long)(size_t)record->data;
    fields[10] = record->data_len;
    fields[11] = record->last;
}
