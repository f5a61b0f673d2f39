#pragma once
// GLib objects and errors owned for one call, for the shell's own sources
// that talk to GIO.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace densora::shell {

struct GObjectUnref {
    void operator()(void* object) const noexcept
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const noexcept
    {
        if (error)
            g_error_free(error);
    }
};

// The error's message, freeing the error.
inline std::string TakeMessage(GError* error)
{
    std::unique_ptr<GError, GErrorFree> owned(error);
    return owned ? std::string(owned->message) : std::string("unknown error");
}

} // namespace densora::shell
