#pragma once

// Owners of GLib's objects and memory: each frees with GLib's own call when it
// goes out of scope, so every early return gives back what a call handed us.
//
//   GErrorPtr error;
//   GVariantPtr reply(g_dbus_connection_call_sync(..., error.Receive()));
//   if (!reply) LOG << error->message;

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <string>

#include "platform/base/scoped_ptr.h"

namespace vesk::platform {

using GErrorPtr = ScopedPtr<GError, g_error_free>;
using GVariantPtr = ScopedPtr<GVariant, g_variant_unref>;
using GVariantIterPtr = ScopedPtr<GVariantIter, g_variant_iter_free>;
using GBytesPtr = ScopedPtr<GBytes, g_bytes_unref>;
// Memory from g_malloc: strings that GLib's calls return for the caller to free.
template <class T>
using GMallocPtr = ScopedPtr<T, g_free>;
using GCharPtr = GMallocPtr<gchar>;
// A NULL-ended array of strings (g_strsplit, g_variant_dup_strv's "^as").
using GStrvPtr = ScopedPtr<gchar*, g_strfreev>;
// A reference to a GObject (GDBusConnection, GstElement's GObject side,
// NiceAgent, ...), given back with g_object_unref.
template <class T>
using GObjectPtr = ScopedPtr<T, g_object_unref>;
using GDBusConnectionPtr = GObjectPtr<GDBusConnection>;
using GDBusNodeInfoPtr = ScopedPtr<GDBusNodeInfo, g_dbus_node_info_unref>;
using GMainContextPtr = ScopedPtr<GMainContext, g_main_context_unref>;
using GMainLoopPtr = ScopedPtr<GMainLoop, g_main_loop_unref>;
using GSourcePtr = ScopedPtr<GSource, g_source_unref>;

// The error's message, or `fallback` when there is none.
inline std::string GErrorMessage(const GErrorPtr& error, const char* fallback = "unknown error") {
  return error && error->message ? error->message : fallback;
}

// Ends `loop`, which runs `context` on a thread of its own, from that
// thread: a loop is quit where it runs.
inline void QuitLoopOn(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
}

}  // namespace vesk::platform
