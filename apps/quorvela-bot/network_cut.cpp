/*
 * Simulates a network failure for real-time sessions. The factory from Wrap puts a CuttableSession
 * around each real session, and that wrapper stays listed in the cut's open_ for as long as it
 * lives. Cut marks the network as down for a span of real time and severs the listed sessions;
 * while it is down, connecting fails and sent data is dropped. Failures reach the game through its
 * ready handler at the next Poll, not from inside Cut or connect.
 */
#include "qv/bot/network_cut.h"

#include <algorithm>

namespace qv::bot {

class CuttableSession final : public RealtimeSession {
 public:
  CuttableSession(std::shared_ptr<NetworkCut> cut, std::unique_ptr<RealtimeSession> inner)
      : cut_(std::move(cut)), inner_(std::move(inner)) {
    // Paired with the erase in the destructor, so open_ holds pointers to live sessions only.
    cut_->open_.push_back(this);
  }
  ~CuttableSession() override { std::erase(cut_->open_, this); }

  void configure(const std::string& host, int port, const std::string& accessToken,
                 PeerHandler onPlayerConnect, PeerHandler onPlayerDisconnect, ReadyHandler onReady,
                 PacketHandler onPacket) override {
    // Kept here because this class must report failures itself; the lambda passes on what the
    // inner session says and remembers whether it joined.
    onReady_ = std::move(onReady);
    inner_->configure(
        host, port, accessToken, std::move(onPlayerConnect), std::move(onPlayerDisconnect),
        [this](bool ready) {
          joined_ = ready;
          if (onReady_)
            onReady_(ready);
        },
        std::move(onPacket));
  }
  void connect() override {
    if (cut_->Down())
      failNext_ = true;  // no network: told on the next poll, as ENet would
    else
      inner_->connect();
  }
  void disconnect() override {
    if (inner_)
      inner_->disconnect();
  }
  void sendData(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                const std::vector<int>& targets) override {
    if (inner_ && !cut_->Down())
      inner_->sendData(opCode, intent, data, targets);
  }
  void Poll() override {
    if (failNext_) {
      // Cleared before the handler runs: a connect() made from inside the handler can set it again
      // for the next Poll.
      failNext_ = false;
      if (onReady_)
        onReady_(false);
      return;
    }
    if (inner_)
      inner_->Poll();
  }
  int refusal() const override { return inner_ ? inner_->refusal() : 0; }

  // The network is gone: the connection with it, without a goodbye from the
  // game; a joined session learns it lost the relay.
  void Sever() {
    inner_.reset();
    // A session that had not joined has no connection to lose and is told nothing.
    if (joined_)
      failNext_ = true;
    joined_ = false;
  }

 private:
  std::shared_ptr<NetworkCut> cut_;
  std::unique_ptr<RealtimeSession> inner_;
  ReadyHandler onReady_;
  bool joined_ = false;
  bool failNext_ = false;
};

void NetworkCut::Cut(double realSeconds) {
  ++cuts_;
  // Set before the sessions are severed, so the network already counts as down. A second cut
  // replaces the end of the first instead of adding to it.
  downUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(realSeconds));
  // Loops over a copy, so that a change to open_ on the way cannot invalidate the iteration.
  for (CuttableSession* s : std::vector<CuttableSession*>(open_))
    s->Sever();
}

RealtimeFactory NetworkCut::Wrap(RealtimeFactory real) {
  // The sessions keep the cut alive; the cut does not own them.
  std::shared_ptr<NetworkCut> self(std::shared_ptr<NetworkCut>{}, this);
  return [self, real]() -> std::unique_ptr<RealtimeSession> {
    auto inner = real ? real() : nullptr;
    if (!inner)
      return nullptr;
    return std::make_unique<CuttableSession>(self, std::move(inner));
  };
}

}  // namespace qv::bot
