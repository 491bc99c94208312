#pragma once

namespace tvk {

// Result codes returned by every engine, pipeline and task operation.
enum KVResultCode : int {
    KV_OK = 0,
    KV_FAILURE = 1,
    KV_NOT_INITIALISED = 2,
    KV_NO_FACE = 3,
    KV_NOT_READY = 4,
};

// Folds one more code into a running result: 1 and 2 (and any unknown code) dominate,
// 3 beats 0 and 4, and 4 shows only while nothing else happened.
inline int fold(int running, int code) {
    switch (code) {
        case KV_OK: return running;
        case KV_NOT_READY: return running == KV_OK ? KV_NOT_READY : running;
        case KV_NO_FACE: return (running == KV_FAILURE || running == KV_NOT_INITIALISED) ? running : KV_NO_FACE;
        default: return code;
    }
}

}  // namespace tvk
