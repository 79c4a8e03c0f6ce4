// The web view showing the panel's page: its context and content, the page's
// message channels, where links may lead, the page loaded again when its
// web process ends, and WebDriver sessions in test builds.
#include <cstdio>
#include <deque>
#include <string>

#include "gtk_internal.hpp"

namespace ramparo::shell {
namespace {

bool is_web_link(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The panel's own content may load in place; a web link the user follows
  // opens in the default browser; everything else is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                           GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's message channels, each answered by one of the shell's handlers.
template <void (PageEvents::*Answer)(JSCValue*, WebKitScriptMessageReply*)>
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer events) {
  (static_cast<PageEvents*>(events)->*Answer)(message, reply);
  return TRUE;
}

struct Channel {
  const char* name;
  GCallback handler;
};
const Channel kChannels[] = {
    {"ramparo", G_CALLBACK(on_message<&PageEvents::on_command>)},
    {"ramparo_window", G_CALLBACK(on_message<&PageEvents::on_window_action>)},
    {"ramparo_shape", G_CALLBACK(on_message<&PageEvents::on_drawn_area>)},
    {"ramparo_pulse", G_CALLBACK(on_message<&PageEvents::on_pulse>)},
};

// Run in a transparent window's page: reports the boxes the page draws, so
// that the window takes pointer input, and is drawn, only there (no boxes:
// the whole window). A drawn box is the
// outermost visible element that paints a background, border or shadow (its
// children lie on it); the rest is transparent margin. Reported when the
// layout may have changed (DOM changes, resizes, the end of a transition),
// and only when the boxes differ from the last report.
constexpr const char* kDrawnAreaScript = R"js((() => {
  const shape = window.webkit?.messageHandlers?.ramparo_shape;
  if (!shape) return;
  const paints = (s) =>
    !/^(transparent|rgba\(0, 0, 0, 0\))$/.test(s.backgroundColor) || s.backgroundImage !== "none" ||
    s.boxShadow !== "none" ||
    ["Top", "Right", "Bottom", "Left"].some((side) =>
      parseFloat(s["border" + side + "Width"]) > 0 && s["border" + side + "Style"] !== "none");
  const collect = (element, rects) => {
    for (const child of element.children) {
      const style = getComputedStyle(child);
      if (style.display === "none" || style.visibility === "hidden") continue;
      if (!paints(style)) {
        collect(child, rects);
        continue;
      }
      const r = child.getBoundingClientRect();
      const left = Math.max(r.left, 0), top = Math.max(r.top, 0);
      const right = Math.min(r.right, innerWidth), bottom = Math.min(r.bottom, innerHeight);
      if (right > left && bottom > top) rects.push([left, top, right - left, bottom - top]);
    }
    return rects;
  };
  let last = "", pending = 0;
  const report = () => {
    pending = 0;
    const rects = collect(document.body, []);
    const text = JSON.stringify(rects);
    if (text === last) return;
    last = text;
    shape.postMessage({ rects }).catch(() => {});
  };
  const soon = () => { if (!pending) pending = setTimeout(report, 50); };
  new MutationObserver(soon).observe(document.documentElement, { subtree: true, childList: true, attributes: true });
  new ResizeObserver(soon).observe(document.documentElement);
  // While a box changes its size or place the whole window is kept, so
  // that no part of it is cut off; its end brings the new boxes.
  const moving = /^(all|width|height|max-width|max-height|min-height|transform|translate|scale|top|right|bottom|left|inset|margin.*|padding.*|grid-template-.*|flex.*)$/;
  addEventListener("transitionrun", (event) => {
    if (!moving.test(event.propertyName) || last === "[]") return;
    last = "[]";
    shape.postMessage({ rects: [] }).catch(() => {});
  }, true);
  addEventListener("transitionend", soon, true);
  addEventListener("transitioncancel", soon, true);
  addEventListener("animationend", soon, true);
  addEventListener("resize", soon);
  soon();
})();)js";

// The application a WebDriver session reports: the app's name and its
// version, "major.minor.micro" (missing numbers are 0).
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* setup = static_cast<const WebViewSetup*>(data);
  using ApplicationInfoRef = Owned<WebKitApplicationInfo, webkit_application_info_unref>;
  ApplicationInfoRef info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), setup->app->name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(setup->app->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                     return static_cast<PageEvents*>(d)->automated_view();
                   }),
                   setup->events);
}

// A web process that ends (a crash, the kernel's out-of-memory killer, a
// kill) takes the page with it: the view stays but draws nothing, and the
// page's calls and polls stop. The page holds only view state, so it is
// loaded again, in a new web process. A page that brings its process down
// each time it loads would be reloaded for ever, costing a process start
// every time: after kMaxReloads reloads within kReloadWindowUs the page is
// left unloaded, and the host runs on without it (the menu-bar item still
// opens the window and quits; starting the program again brings the page).
constexpr size_t kMaxReloads = 3;
constexpr gint64 kReloadWindowUs = 60 * G_USEC_PER_SEC;

struct Reloads {
  PageEvents* events;
  std::deque<gint64> recent;  // when the page was last loaded again
};

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* reloads = static_cast<Reloads*>(data);
  reloads->events->on_page_gone();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  gint64 now = g_get_monotonic_time();
  auto& recent = reloads->recent;
  while (!recent.empty() && now - recent.front() > kReloadWindowUs) recent.pop_front();
  if (recent.size() >= kMaxReloads) {
    g_warning(
        "the panel's web process %s again; the page was loaded %zu times within %d s and "
        "is not loaded again",
        why, recent.size(), static_cast<int>(kReloadWindowUs / G_USEC_PER_SEC));
    return;
  }
  recent.push_back(now);
  g_warning("the panel's web process %s; loading the page again", why);
  webkit_web_view_reload(view);
}

}  // namespace

Result<WebKitWebView*> create_web_view(const WebViewSetup& setup) {
  GObjectRef<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  register_content_scheme(context.get(), setup.content);
  if (setup.automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    // The setup is copied for the context's lifetime.
    g_signal_connect_data(
        context.get(), "automation-started", G_CALLBACK(on_automation_started),
        new WebViewSetup(setup),
        +[](gpointer data, GClosure*) { delete static_cast<WebViewSetup*>(data); },
        GConnectFlags{});
  }

  GObjectRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  for (const Channel& channel : kChannels) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            manager.get(), channel.name, nullptr)) {
      return fail("cannot register the Command bridge");
    }
    std::string signal = std::string("script-message-with-reply-received::") + channel.name;
    g_signal_connect(manager.get(), signal.c_str(), channel.handler, setup.events);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", manager.get(),
      "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(
      view, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer d) -> gboolean {
        return static_cast<PageEvents*>(d)->on_script_dialog(dialog);
      }),
      setup.events);
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
      new Reloads{setup.events, {}},
      +[](gpointer data, GClosure*) { delete static_cast<Reloads*>(data); }, GConnectFlags{});
  if (setup.automation) {
    // Test builds show the page's console on standard output.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                       static_cast<PageEvents*>(d)->on_close();
                     }),
                     setup.events);
  }
  GdkRGBA clear = {0, 0, 0, 0};
  if (setup.transparent) {
    webkit_web_view_set_background_color(view, &clear);
    using UserScriptRef = Owned<WebKitUserScript, webkit_user_script_unref>;
    UserScriptRef script(
        webkit_user_script_new(kDrawnAreaScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager.get(), script.get());
  }
  return view;
}

}  // namespace ramparo::shell
