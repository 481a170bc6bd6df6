#pragma once

// Engine helpers shared by the peer connection's parts.

#include <string>
#include <utility>
#include <vector>

#include "rtc/pc/gst_ptr.h"

namespace rtc {

// Sets up the ICE agent of `webrtcbin`: keepalives as connectivity checks,
// and host candidates only on `addresses` when the list is not empty.
bool ConfigureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses);

// The message of the error an engine reply carries; empty when there is none.
std::string GErrorText(const GstStructure* reply);

template <class T>
void DeleteBoxed(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

template <class T>
void DeleteBoxedNotify(gpointer data) {
  delete static_cast<T*>(data);
}

// Connects `callback` with a heap copy of `data` owned by the signal.
template <class T>
gulong ConnectBoxed(gpointer instance, const char* signal, GCallback callback, T data) {
  return g_signal_connect_data(instance, signal, callback, new T(std::move(data)), &DeleteBoxed<T>,
                               GConnectFlags(0));
}

}  // namespace rtc
