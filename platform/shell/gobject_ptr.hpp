#pragma once
// Owns one reference of a GObject (or of a boxed WebKit/GLib value with its own unref).

#include <memory>

#include <glib-object.h>

namespace corvel::shell {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Takes a reference the caller already holds ("transfer full"); releases it once.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace corvel::shell
