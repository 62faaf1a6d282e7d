/*
 * Converts live status objects to protobuf messages and back, and holds the locked getters and
 * setters for the references between them. A snapshot runs downwards: a Composer's Proto keeps its
 * shared lock while the stats build their part, and they in turn ask the Progress objects for
 * their counts. Loading from a message goes through the public setters, on an object no other
 * thread has yet. Setters swap pointers under the exclusive lock, so a reader gets the old object
 * or the new one.
 */
#include "records/model/composer.h"

#include <mutex>
#include <utility>

namespace lumora::records::model {

ProgressMessage Progress::Proto() const {
  ProgressMessage m;
  m.set_processed(Processed());
  m.set_total(Total());
  return m;
}

std::unique_ptr<ProgressMessage> ProgressProto(const ProgressPtr& p) {
  if (!p) return nullptr;
  return std::make_unique<ProgressMessage>(p->Proto());
}

ComposerStats::ComposerStats()
    : verify_(std::make_shared<Progress>()),
      download_(std::make_shared<Progress>()),
      install_(std::make_shared<Progress>()),
      dependency_(std::make_shared<Progress>()) {}

// The pointer is copied under the lock, so the caller's object outlives a later SetVerify. Counts
// written to it after such a replacement no longer reach Proto.
ProgressPtr ComposerStats::Verify() const {
  std::shared_lock lock(mu_);
  return verify_;
}
ProgressPtr ComposerStats::Download() const {
  std::shared_lock lock(mu_);
  return download_;
}
ProgressPtr ComposerStats::Install() const {
  std::shared_lock lock(mu_);
  return install_;
}
ProgressPtr ComposerStats::Dependency() const {
  std::shared_lock lock(mu_);
  return dependency_;
}

void ComposerStats::SetVerify(ProgressPtr p) {
  std::unique_lock lock(mu_);
  verify_.swap(p);  // the old one is released after the unlock
}
void ComposerStats::SetDownload(ProgressPtr p) {
  std::unique_lock lock(mu_);
  download_.swap(p);
}
void ComposerStats::SetInstall(ProgressPtr p) {
  std::unique_lock lock(mu_);
  install_.swap(p);
}
void ComposerStats::SetDependency(ProgressPtr p) {
  std::unique_lock lock(mu_);
  dependency_.swap(p);
}

StatsMessage ComposerStats::Proto() const {
  StatsMessage m;
  m.set_network_recv_speed_bps(NetworkRecvSpeedBps());
  m.set_disk_write_speed_bps(DiskWriteSpeedBps());
  std::shared_lock lock(mu_);
  // A setter may have stored null. The entry then stays unset in the message instead of showing as
  // 0 of 0.
  if (verify_) *m.mutable_verify() = verify_->Proto();
  if (download_) *m.mutable_download() = download_->Proto();
  if (install_) *m.mutable_install() = install_->Proto();
  if (dependency_) *m.mutable_dependency() = dependency_->Proto();
  return m;
}

ComposerStatsPtr NewComposerStatsFromProto(const StatsMessage* msg) {
  auto s = std::make_shared<ComposerStats>();
  if (!msg) return s;
  auto from = [](const ProgressMessage& p) {
    return std::make_shared<Progress>(p.processed(), p.total());
  };
  // An entry the message lacks keeps the zero Progress from the constructor. A message with just
  // download 7 of 9 gives 7 of 9 there and 0 of 0 in the other three.
  if (msg->has_verify()) s->SetVerify(from(msg->verify()));
  if (msg->has_download()) s->SetDownload(from(msg->download()));
  if (msg->has_install()) s->SetInstall(from(msg->install()));
  if (msg->has_dependency()) s->SetDependency(from(msg->dependency()));
  s->SetNetworkRecvSpeedBps(msg->network_recv_speed_bps());
  s->SetDiskWriteSpeedBps(msg->disk_write_speed_bps());
  return s;
}

std::unique_ptr<StatsMessage> ComposerStatsProto(const ComposerStatsPtr& s) {
  if (!s) return nullptr;
  return std::make_unique<StatsMessage>(s->Proto());
}

void Composer::SetPreparing() {
  // Declared before the lock, so it is destroyed after the unlock: the last reference to the old
  // error record may be dropped here without holding up readers.
  ErrorPtr old;
  std::unique_lock lock(mu_);
  status_.store(static_cast<int>(apis::lumpc::m::Composer::PREPARING));
  old.swap(err_);
}

ComposerStatsPtr Composer::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

void Composer::SetStats(ComposerStatsPtr stats) {
  // The replacement is built before the lock is taken. After the swap the parameter holds the old
  // stats, which are released once the lock is gone.
  if (!stats) stats = NewComposerStatsFromProto(nullptr);
  std::unique_lock lock(mu_);
  stats_.swap(stats);
}

ErrorPtr Composer::Error() const {
  std::shared_lock lock(mu_);
  return err_;
}

void Composer::SetError(ErrorPtr err) {
  std::unique_lock lock(mu_);
  err_.swap(err);
}

ComposerMessage Composer::Proto() const {
  ComposerMessage m;
  m.set_action(Action());
  m.set_status(Status());
  std::shared_lock lock(mu_);
  if (stats_) *m.mutable_stats() = stats_->Proto();
  if (err_) *m.mutable_error() = *err_;
  return m;
}

ComposerPtr NewComposerFromProto(const ComposerMessage* msg) {
  auto c = std::make_shared<Composer>();
  if (!msg) return c;
  c->SetAction(msg->action());
  c->SetStatus(msg->status());
  c->SetStats(NewComposerStatsFromProto(msg->has_stats() ? &msg->stats() : nullptr));
  if (msg->has_error()) c->SetError(msg->error());
  return c;
}

std::unique_ptr<ComposerMessage> ComposerProto(const ComposerPtr& c) {
  if (!c) return nullptr;
  return std::make_unique<ComposerMessage>(c->Proto());
}

void CompleteComposer(ComposerMessage* msg) {
  // A mutable accessor creates a missing submessage and returns an existing one untouched, so
  // counts already there survive and a second call changes nothing. `msg` must not be null.
  StatsMessage* s = msg->mutable_stats();
  (void)s->mutable_verify();
  (void)s->mutable_download();
  (void)s->mutable_install();
  (void)s->mutable_dependency();
}

}  // namespace lumora::records::model
