#include "platform/net/pending_io.h"

#include <exception>
#include <utility>
#include <vector>

#include "platform/shards.h"

namespace quelt::platform::net {
namespace {

// A queued completion. Handlers only ever swap: in this Asio, copying or move-assigning an
// any_completion_handler makes it wrap itself.
struct Slot {
  IoHandler handler;
  ErrorCode ec;
  std::size_t n = 0;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot(Slot&& other) noexcept { *this = std::move(other); }
  Slot& operator=(Slot&& other) noexcept {
    handler.swap(other.handler);
    ec = other.ec;
    n = other.n;
    return *this;
  }
};

struct Batch {
  std::vector<Slot> items;
  std::size_t head = 0;
  asio::io_context* context = nullptr;  // whose completions are queued; null when none
  bool passQueued = false;              // a Pass is queued on `context`
  int scopes = 0;                       // open BatchScopes: they run what is queued on exit
};

thread_local Batch batch;

// Completions run per pass before the reactor is polled again, so a flow whose reads and
// writes all complete at once cannot keep the others waiting.
constexpr std::size_t kPassLimit = 64;

// The one queued handler that runs the batch of the thread that queued it. Destroyed unrun (the
// io_context's shutdown), it destroys the batch's completions as the io_context destroys what it
// never ran; a thread that ends first destroys its batch with it.
class Pass {
 public:
  Pass() : owner_(&batch) {}
  Pass(Pass&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Pass& operator=(Pass&&) = delete;
  ~Pass() {
    if (owner_ == &batch) {
      auto items = std::move(batch.items);
      const int scopes = batch.scopes;
      batch = Batch{};
      batch.scopes = scopes;
    }
  }

  void operator()();

 private:
  Batch* owner_;
};

// Queues the Pass that runs what is batched on this thread, unless one is queued already.
void queuePass() {
  if (batch.passQueued) return;
  batch.passQueued = true;
  asio::defer(batch.context->get_executor(), Pass());
}

// Runs up to kPassLimit queued completions in order. What is left waits for a queued Pass (one
// is queued when none is), so the reactor is polled between passes.
void runBatch() {
  struct Rest {  // also when a completion throws
    ~Rest() {
      if (batch.head < batch.items.size()) {
        if (batch.head > batch.items.size() / 2) {
          batch.items.erase(batch.items.begin(), batch.items.begin() + batch.head);
          batch.head = 0;
        }
        queuePass();
        return;
      }
      batch.items.clear();
      batch.head = 0;
      // A queued Pass still runs what is batched until then.
      if (!batch.passQueued) batch.context = nullptr;
    }
  } rest;
  for (std::size_t run = 0; run < kPassLimit && batch.head < batch.items.size(); ++run) {
    auto& slot = batch.items[batch.head++];
    IoHandler handler;
    handler.swap(slot.handler);
    const ErrorCode ec = slot.ec;
    const std::size_t n = slot.n;
    std::move(handler)(ec, n);  // may batch more, moving the slots
  }
}

void Pass::operator()() {
  owner_ = nullptr;
  batch.passQueued = false;
  runBatch();
}

// The io_context an executor is itself (plain or work-tracking), null for a strand or any other.
template <class Executor>
asio::io_context* ownContext(const Executor& ex) {
  if (auto* plain = TargetOf<PlainExecutor>(ex)) return &plain->context();
  if (auto* tracked = TargetOf<TrackedExecutor>(ex)) return &tracked->context();
  return nullptr;
}

}  // namespace

bool BatchCompletion(BoundIoCompletion& completion, const asio::any_io_executor& io) {
  // Only a shard's own thread batches: a shard is run by that one thread, so the pass it queues
  // runs there, on the batch it belongs to. The handler must run on the shard itself too.
  asio::io_context* context = ownContext(io);
  if (!context || context != static_cast<asio::io_context*>(CurrentShard()) ||
      (batch.context && batch.context != context) ||
      ownContext(HandlerExecutor(completion.handler, io)) != context)
    return false;
  // Room for a whole pass at once: otherwise the queue grows mid-stream whenever a burst of
  // completions sets a new high.
  if (batch.items.capacity() == 0) batch.items.reserve(kPassLimit);
  auto& slot = batch.items.emplace_back();
  slot.handler.swap(completion.handler);
  slot.ec = completion.ec;
  slot.n = completion.n;
  if (!batch.context) {
    batch.context = context;
    if (batch.scopes == 0) queuePass();
  }
  return true;
}

BatchScope::BatchScope() : unwinding_(std::uncaught_exceptions()) {
  ++batch.scopes;
}

BatchScope::~BatchScope() noexcept(false) {
  if (--batch.scopes > 0 || !batch.context || batch.head >= batch.items.size()) return;
  if (std::uncaught_exceptions() > unwinding_)
    queuePass();
  else
    runBatch();
}

}  // namespace quelt::platform::net
