// The Command bridge: the page's command calls, run on a worker thread and
// answered back on the main loop, with big answers handed over in parts.
#include <algorithm>
#include <cmath>

#include "answers.hpp"
#include "gtk_internal.hpp"

namespace ramparo::shell {
namespace {

// Replies of more than this many bytes of JSON text are sent in parts of
// about this size: WebKit copies a reply's string on the main thread, and one
// of tens of megabytes held the main loop (and with it the menu-bar item) for
// seconds. The menu's slowest answer during a 1M-entry load grows with the
// part, and the whole load shrinks (bench/bridge.py, quiet machine, lines
// form, the page joining the parts before splitting): 256 KiB 10 ms and
// 1,055 ms, 1 MiB 23 ms and 756 ms, 2 MiB 38 ms and 795 ms, 4 MiB 59 ms and
// 669 ms. With each part split as it comes, 2 MiB gave no clear gain and
// held the main loop up to 49 ms for one part.
constexpr size_t kAnswerPartBytes = size_t{1} << 20;
// A held answer none of whose parts is asked for within this time is
// dropped by a timer on the main loop: the page fetches the parts of an
// answer it asked for right away, so one left this long is abandoned (its
// page went away, or a part failed).
constexpr gint64 kHeldAnswerLifeUs = 60 * G_USEC_PER_SEC;
// Each held answer is over kAnswerPartBytes, so the bytes bound the memory
// held (a 1M-entry list is about 35 MB); the count bounds the tokens alive.
// A new answer beyond either is refused (see HeldAnswers::hold): a dozen big
// loads at once of 100,000 entries each fit, of 1,000,000 each some are
// refused until the others are fetched.
constexpr size_t kMaxHeldAnswers = 32;
constexpr size_t kMaxHeldBytes = size_t{256} << 20;
// Calls named apart that run at once; more wait for one of them to end.
constexpr int kApartWorkers = 4;

using ScriptReplyRef = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

}  // namespace

// One command call on its way from the page through the worker and back.
struct CommandBridge::PendingCall {
  CommandBridge* bridge;
  GObjectRef<JSCContext> context;
  ScriptReplyRef reply;
  CommandRequest request;
  std::optional<CommandOutcome> outcome;
  // The answer is a list in lines form (see to_lines_form), to be held.
  bool lines = false;
};

CommandBridge::CommandBridge()
    : held_({.life_us = kHeldAnswerLifeUs,
             .max_answers = kMaxHeldAnswers,
             .max_bytes = kMaxHeldBytes}) {}

void CommandBridge::stop() {
  for (GThreadPool** pool : {&commands_, &apart_calls_}) {
    if (*pool) g_thread_pool_free(*pool, TRUE, FALSE);
    *pool = nullptr;
  }
  drop_held();
}

void CommandBridge::drop_held() {
  held_.clear();
  schedule_expiry(std::nullopt);
}

void CommandBridge::set_handler(CommandHandler handler, std::vector<std::string> at_once,
                                std::vector<std::string> apart) {
  handler_ = std::move(handler);
  at_once_ = std::move(at_once);
  apart_ = std::move(apart);
}

void CommandBridge::start() {
  commands_ = g_thread_pool_new(run_call, this, 1, TRUE, nullptr);
  // Threads made when needed (not exclusive), so an idle panel keeps none.
  apart_calls_ = g_thread_pool_new(run_call, this, kApartWorkers, FALSE, nullptr);
}

// A call is decoded here, run on the worker thread (reading a large
// blocklist and writing its JSON takes long enough to stall the menu-bar
// item and the window), and answered back on the main loop. The answer is
// the value's JSON text as one string, which the page parses: the engine
// carries one string between its processes many times faster than the
// object graph of a large answer, which took seconds to serialise.
void CommandBridge::receive(JSCValue* message, WebKitScriptMessageReply* reply,
                            bool from_own_page) {
  if (!from_own_page) {
    webkit_script_message_reply_return_error_message(
        reply, "Command bridge refused: the call did not come from the panel's page");
    return;
  }
  if (jsc_value_is_object(message) && jsc_value_object_has_property(message, "part")) {
    answer_part(message, reply);
    return;
  }
  auto request = decode_call(message);
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, "malformed command call");
    return;
  }
  auto* call = new PendingCall{this, add_ref(jsc_value_get_context(message)),
                               ScriptReplyRef(webkit_script_message_reply_ref(reply)),
                               std::move(*request), std::nullopt};
  auto named = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), call->request.name) != names.end();
  };
  // A call named apart runs beside the others: a leak scan waiting for an
  // unresponsive resolver takes a minute, which no Block should wait for.
  // Everything else keeps its order on the one command worker, so that
  // changes of the list files are made in the order they were asked for.
  GThreadPool* worker = named(apart_) && apart_calls_ ? apart_calls_ : commands_;
  GErrorHolder error;
  if (named(at_once_) || !worker || !g_thread_pool_push(worker, call, error.out())) {
    // Quick calls that only ask the window, and any call when there is no
    // worker, run here.
    run_call(call, this);
  }
}

void CommandBridge::run_call(gpointer data, gpointer bridge) {
  auto* call = static_cast<PendingCall*>(data);
  auto* self = static_cast<CommandBridge*>(bridge);
  call->outcome = self->handler_ ? self->handler_(call->request)
                                 : CommandOutcome(fail(unknown_command_error(call->request.name)));
  // A big list goes in lines form, written here on the worker: the page
  // splits it instead of parsing JSON (bench/bridge.py measures the load).
  CommandOutcome& outcome = *call->outcome;
  if (outcome.ok() && outcome->text.size() > kAnswerPartBytes) {
    call->lines = to_lines_form(outcome.value().text);
  }
  if (on_main_thread()) {
    finish_call(call);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, finish_call, call, nullptr);
  }
}

gboolean CommandBridge::finish_call(gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  CommandOutcome& outcome = *call->outcome;
  if (outcome.ok() && (call->lines || outcome->text.size() > kAnswerPartBytes)) {
    auto descriptor =
        call->bridge->hold(std::move(outcome.value().text), call->lines, call->context.get());
    if (descriptor) {
      reply_value(call->reply.get(), std::move(*descriptor));
    } else {
      webkit_script_message_reply_return_error_message(call->reply.get(),
                                                       descriptor.error().c_str());
    }
  } else if (outcome.ok()) {
    reply_value(call->reply.get(), GObjectRef<JSCValue>(jsc_value_new_string(
                                       call->context.get(), outcome->text.c_str())));
  } else {
    // The reply takes a C string: a NUL in the text (a name or a daemon's
    // error holding one) is shown as U+FFFD rather than ending the text.
    std::string error = outcome.error();
    for (size_t at = error.find('\0'); at != std::string::npos; at = error.find('\0', at)) {
      error.replace(at, 1, "\uFFFD");
    }
    webkit_script_message_reply_return_error_message(call->reply.get(), error.c_str());
  }
  return G_SOURCE_REMOVE;
}

// A big answer: the reply says how to fetch it, {"token", "parts"}, with
// "form":"lines" for a list in lines form; the page asks for each part with
// {part: token, index} (answer_part) and joins them before parsing, or for
// lines form splits each part as it comes.
Result<GObjectRef<JSCValue>> CommandBridge::hold(std::string text, bool lines,
                                                 JSCContext* context) {
  auto bounds = answer_parts(text, lines, kAnswerPartBytes);
  gint64 now = g_get_monotonic_time();
  auto ticket = held_.hold(std::move(text), std::move(bounds), now);
  schedule_expiry(held_.expire(now));
  if (!ticket) return fail(ticket.error());
  std::string descriptor = "{\"token\":\"" + ticket->token +
                           "\",\"parts\":" + std::to_string(ticket->parts) +
                           (lines ? ",\"form\":\"lines\"}" : "}");
  return GObjectRef<JSCValue>(jsc_value_new_from_json(context, descriptor.c_str()));
}

// One part of a held answer, on the main thread at once: a copy of about
// kAnswerPartBytes. The answer is dropped once its last part is taken.
void CommandBridge::answer_part(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string token = string_property(message, "part");
  double index = number_property(message, "index").value_or(-1);
  // The engine copies the bytes into its own string at once, so they are
  // lent from the held text rather than copied first.
  auto send = [&](std::string_view part) {
    GBytesRef bytes(g_bytes_new_static(part.data(), part.size()));
    reply_value(reply, GObjectRef<JSCValue>(jsc_value_new_string_from_bytes(
                           jsc_value_get_context(message), bytes.get())));
  };
  bool whole = index >= 0 && index < 1e15 && index == std::floor(index);
  if (!whole || !held_.serve(token, static_cast<size_t>(index), g_get_monotonic_time(), send)) {
    webkit_script_message_reply_return_error_message(reply, "answer part unavailable");
  }
}

// The timer is set for the earliest end of life; a part asked for since
// pushes that answer's end later, so the timer finds nothing to drop and is
// set again for the new earliest end.
void CommandBridge::schedule_expiry(std::optional<gint64> next) {
  if (expiry_timer_ && (!next || *next != expiry_at_)) {
    g_source_remove(expiry_timer_);
    expiry_timer_ = 0;
  }
  if (!next || expiry_timer_) return;
  expiry_at_ = *next;
  gint64 wait_ms = std::max<gint64>(0, (*next - g_get_monotonic_time()) / 1000 + 1);
  expiry_timer_ =
      g_timeout_add(static_cast<guint>(std::min<gint64>(wait_ms, G_MAXUINT)), on_expiry, this);
}

gboolean CommandBridge::on_expiry(gpointer data) {
  auto* self = static_cast<CommandBridge*>(data);
  self->expiry_timer_ = 0;
  self->schedule_expiry(self->held_.expire(g_get_monotonic_time()));
  return G_SOURCE_REMOVE;
}

}  // namespace ramparo::shell
