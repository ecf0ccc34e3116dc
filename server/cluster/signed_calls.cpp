/*
 * Sends signed JSON POST requests with libcurl from one background thread and hands each answer
 * back through the post function given at construction. Send signs the body and queues a Transfer
 * under the mutex; Run takes the queue over, drives the transfers on a curl multi handle and posts
 * the finished ones. The mutex guards the queue, the counters, the stop flag and the multi_
 * pointer, while a transfer belongs to the thread alone once taken. Stop ends the thread, and
 * calls unfinished by then are dropped without running their done function.
 */
#include "qv/server/cluster/signed_calls.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace qv::server::cluster {

size_t KeepAnswerBody(char* data, size_t size, size_t n, void* out) {
  if (out != nullptr)
    static_cast<std::string*>(out)->append(data, size * n);
  // Returning a smaller count than was given would make curl abort the transfer.
  return size * n;
}

size_t KeepAnswerSignature(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  const std::string name = std::string(kSignatureHeader) + ":";
  // The comparison lowers the received side alone, so kSignatureHeader has to be lower-case
  // itself.
  if (line.size() > name.size() &&
      std::equal(name.begin(), name.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string value = line.substr(name.size());
    value.erase(0, value.find_first_not_of(" \t"));
    // With a blank value find_last_not_of gives npos, npos + 1 wraps to 0 and the string ends up
    // empty.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    *static_cast<std::string*>(out) = value;
  }
  return size * n;
}

struct SignedCalls::Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url, body;
  long timeoutMs = 0;
  SignedAnswer answer;
  DoneFn done;

  // curl does not copy the header list, so the easy handle has to go before it.
  ~Transfer() {
    if (easy != nullptr)
      curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

SignedCalls::SignedCalls(PostFn post, size_t maxInFlight)
    : post_(std::move(post)), maxInFlight_(maxInFlight), multi_(curl_multi_init()) {
  thread_ = std::thread([this] { Run(); });
}

SignedCalls::~SignedCalls() {
  Stop();
}

bool SignedCalls::Send(const std::string& url, const std::string& secret, std::string body,
                       long timeoutMs, DoneFn done) {
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->timeoutMs = timeoutMs;
  // Signed before the body is moved away below, over exactly the bytes that get sent.
  t->headers = curl_slist_append(
      nullptr, (std::string(kSignatureHeader) + ": " + Sign(secret, body)).c_str());
  t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
  t->body = std::move(body);
  t->done = std::move(done);
  std::lock_guard lock(mutex_);
  // Queued and running calls both count: with a limit of 2, a third is refused until one of them
  // has ended. A refused call never runs its done function.
  if (stopping_ || multi_ == nullptr || inFlight_ >= maxInFlight_) {
    ++refused_;
    return false;
  }
  ++inFlight_;
  queued_.push_back(t.release());
  // Under the lock: the thread frees the handle under it when it ends.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return true;
}

void SignedCalls::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (multi_ != nullptr)
      curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  // Joined with the mutex free, because Run needs it to finish.
  if (thread_.joinable())
    thread_.join();
  std::lock_guard lock(mutex_);
  for (Transfer* t : queued_)
    delete t;
  queued_.clear();
}

size_t SignedCalls::InFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

uint64_t SignedCalls::Refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void SignedCalls::Run() {
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(mutex_);
    multi = static_cast<CURLM*>(multi_);
  }
  if (multi == nullptr)
    return;
  std::vector<Transfer*> running;
  for (;;) {
    std::deque<Transfer*> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
      fresh.swap(queued_);
    }
    for (Transfer* t : fresh) {
      t->easy = curl_easy_init();
      if (t->easy == nullptr) {
        // Answered as if nobody had: status 0.
        post_([done = std::move(t->done)] { done(SignedAnswer{}); });
        delete t;
        std::lock_guard lock(mutex_);
        --inFlight_;
        continue;
      }
      CURL* e = t->easy;
      curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
      // curl keeps this pointer without copying, so the body stays in the Transfer until cleanup.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t->timeoutMs);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepAnswerBody);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t->answer.body);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, KeepAnswerSignature);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t->answer.signature);
      curl_easy_setopt(e, CURLOPT_PRIVATE, t);
      curl_multi_add_handle(multi, e);
      running.push_back(t);
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      long status = 0;
      // A failed transfer, such as a timeout, keeps status 0.
      if (msg->data.result == CURLE_OK)
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, msg->easy_handle);
      t->answer.status = static_cast<int>(status);
      // Posted with the mutex free, so a done function run right here could call Send.
      post_([done = std::move(t->done), answer = std::move(t->answer)] { done(answer); });
      std::erase(running, t);
      delete t;
      std::lock_guard lock(mutex_);
      --inFlight_;
    }
    // A wakeup sent before the poll begins still ends it at once, so a call queued meanwhile does
    // not wait out the second.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (Transfer* t : running) {
    curl_multi_remove_handle(multi, t->easy);
    delete t;
  }
  // The connections kept for reuse close with the handle: nothing of ours
  // stays open on a peer that is shutting down.
  std::lock_guard lock(mutex_);
  curl_multi_cleanup(multi);
  multi_ = nullptr;
}

}  // namespace qv::server::cluster
