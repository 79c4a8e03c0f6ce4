// Owned GLib and GObject references: each handle holds one reference (or one
// allocation) and drops it when it goes out of scope, so that no return path
// has to. A handle adopts what it is given; `release` hands the reference on
// to whoever takes it over.
//
// Widgets are the exception to watch: a new widget's reference is floating,
// and the container it is added to sinks it and owns it; such a widget is
// held raw. A top-level window is owned by GTK until it is destroyed
// (Toplevel), and a widget kept out of any container is sunk and owned here
// (OwnWidget).
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace ramparo::shell {

// Calls `Free` on a pointer; a deleter for std::unique_ptr.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// One full reference of a GObject (g_object_unref).
template <typename T>
using GObjectRef = Owned<T, g_object_unref>;

// Takes an extra reference of `object`, for a handle to drop later.
template <typename T>
GObjectRef<T> add_ref(T* object) {
  return GObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

// Text and memory from g_malloc (g_free).
using GCharPtr = Owned<char, g_free>;
using GBytesRef = Owned<GBytes, g_bytes_unref>;
using GVariantRef = Owned<GVariant, g_variant_unref>;
using CairoRegionRef = Owned<cairo_region_t, cairo_region_destroy>;

// A top-level window, destroyed with its handle.
using Toplevel = Owned<GtkWidget, gtk_widget_destroy>;

// A widget sunk by this code and kept out of any container (a popup menu):
// destroyed and its reference dropped with its handle.
inline void destroy_own_widget(GtkWidget* widget) {
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}
using OwnWidget = Owned<GtkWidget, destroy_own_widget>;

// Sinks a new widget's floating reference into a handle.
inline OwnWidget sink_widget(GtkWidget* widget) {
  return OwnWidget(GTK_WIDGET(g_object_ref_sink(widget)));
}

// The error a GLib call may set through its GError** argument.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error_) g_error_free(error_);
  }

  GError** out() { return &error_; }
  // The error's message, or `otherwise` when none was set.
  std::string message(const char* otherwise) const { return error_ ? error_->message : otherwise; }

 private:
  GError* error_ = nullptr;
};

}  // namespace ramparo::shell
