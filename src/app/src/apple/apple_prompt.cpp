// The two-factor code prompt: shown through the sign-in status, answered by
// the window's commands through a one-shot channel in the application state.
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/apple/apple.hpp"
#include "app/text.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace asio = boost::asio;

// One prompt's meeting point, owned jointly: ask_for_code keeps one pointer and receives, and
// state.pending_prompt holds another, which answer_code_prompt takes out to send. The channel has
// room for one answer, so a send does not need the receiver to be waiting at that very moment.
struct PromptLine {
  explicit PromptLine(vz::Executor ex) : channel(ex, 1) {}
  std::mutex mu;
  // Read and written under mu, and answers are sent under the same lock. So an answer is either in
  // the channel before this turns false, or refused.
  bool waiting = true;  // the prompt has not stopped waiting yet
  asio::experimental::concurrent_channel<void(boost::system::error_code, CodePromptAnswer)> channel;
};

namespace {

constexpr auto kPromptLimit = std::chrono::seconds(600);

std::vector<PhoneNumber> phone_numbers_of(const CodePrompt& prompt) {
  std::vector<PhoneNumber> out;
  out.reserve(prompt.phone_numbers.size());
  for (const auto& n : prompt.phone_numbers) out.push_back(PhoneNumber{n.id, n.number_with_dial_code});
  return out;
}

}  // namespace

// A failed way of getting a code wins over a note, and no note means no sentence. A note
// containing -21669 gives the wrong-code sentence even when the code went by SMS.
std::optional<std::string> prompt_message(const CodePrompt& prompt) {
  if (prompt.way_failed) return "That way of getting a code did not work, so choose another one below.";
  if (!prompt.apple_note) return std::nullopt;
  const std::string& note = *prompt.apple_note;
  vz::log::warn("velto_zozevadir_lib::state", "two-factor prompt note from Apple: {}", note);
  if (note.find("-21669") != std::string::npos || ascii_lower(note).find("incorrect") != std::string::npos)
    return "That code is not right, so check the newest code Apple sent and type it again.";
  if (prompt.sent_by_sms) return "Apple did not send a new text, so type the last code it sent.";
  return "Apple did not take that, so press Send again and type the new code.";
}

vz::Task<CodePromptAnswer> ask_for_code(AppHandle app, std::string email, std::shared_ptr<std::atomic<bool>> stop,
                                        CodePrompt prompt) {
  stop->store(true);
  AppState& state = *app.state;
  auto line = std::make_shared<PromptLine>(co_await asio::this_coro::executor);
  // The new line goes in and the old one comes out within a single call; the old channel is closed
  // only after that call has returned.
  auto replaced = state.pending_prompt.with([&](std::shared_ptr<PromptLine>& slot) {
    auto old = std::move(slot);
    slot = line;
    return old;
  });
  // A prompt still waiting on the replaced channel ends with Cancel.
  if (replaced) replaced->channel.close();

  SignInStatus asking;
  asking.state = "needsCode";
  asking.email = email;
  asking.message = prompt_message(prompt);
  asking.phoneNumbers = phone_numbers_of(prompt);
  asking.codeSentBySms = prompt.sent_by_sms;
  set_sign_in_status(state, std::move(asking));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(phone_clock::scaled(kPromptLimit));
  // Index 0 is the channel and index 1 the timer. as_tuple delivers a closed channel as an error
  // code, not an exception, so a replaced prompt simply keeps the Cancel set below.
  auto got = co_await (line->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));

  CodePromptAnswer answer = CodePromptAnswer::cancel();
  if (got.index() == 0) {
    auto& [ec, received] = std::get<0>(got);
    if (!ec) answer = std::move(received);
  }
  {
    // An answering command that took this lock first has already put its answer in the channel,
    // where try_receive finds it; one that comes later sees waiting as false.
    std::lock_guard lock(line->mu);
    line->waiting = false;
    // An answer that arrived just as the time ran out still counts.
    if (got.index() != 0) {
      line->channel.try_receive([&](boost::system::error_code ec, CodePromptAnswer a) {
        if (!ec) answer = std::move(a);
      });
    }
  }

  SignInStatus waiting;
  waiting.state = "signingIn";
  waiting.email = std::move(email);
  set_sign_in_status(state, std::move(waiting));
  co_return answer;
}

// Returns nothing on success, else the sentence for the user. Taking the line out of the slot
// makes a prompt answerable once: a second press finds the slot empty. After a time-out the line
// is still in the slot, so the first press gets the "already ended" sentence.
std::optional<std::string> answer_code_prompt(AppState& state, CodePromptAnswer answer) {
  auto line = state.pending_prompt.with([](std::shared_ptr<PromptLine>& slot) { return std::move(slot); });
  if (!line) return "Zozevadir is not waiting for a code right now.";
  std::lock_guard lock(line->mu);
  if (!line->waiting || !line->channel.try_send(boost::system::error_code{}, std::move(answer)))
    return "That sign-in has already ended, so start again.";
  return std::nullopt;
}

}  // namespace velto_zozevadir_lib
