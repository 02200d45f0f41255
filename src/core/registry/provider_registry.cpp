/*
 * Runs the provider registry. Entries are created on their first lookup, invalidated when
 * something they watch changes, and rebuilt through one queue of announced steps.
 * Registry::entryFor creates or revalidates an entry, announce runs queued steps one at a time,
 * and the destructor tears entries down newest first. Each entry keeps creating, invalid and
 * torn-down flags, plus a generation counter that delayed retries check before they run. ScreenRef
 * pairs a Ref with a Watcher, which drops its watches when something changes and queues a single
 * rebuild of the screen.
 */
#include "core/registry/provider_registry.h"

#include <algorithm>

namespace vexo {

// --- Subscription -------------------------------------------------------------------------------

Subscription::Subscription(std::function<void()> closer)
    : m_state(std::make_shared<State>(State{std::move(closer)}))
{
}

// The closer is taken out before it runs, so a second close, or a close from inside the closer,
// does nothing.
void Subscription::close()
{
    if (!m_state || !m_state->closer)
        return;
    auto closer = std::exchange(m_state->closer, nullptr);
    closer();
}

bool Subscription::isActive() const
{
    // A default-constructed subscription has no state and is never active.
    return m_state && m_state->closer;
}

// --- Subscriber ---------------------------------------------------------------------------------

namespace detail {

void Subscriber::closeWatches()
{
    // The list is swapped out first, so a closer that reaches back into this subscriber finds an
    // empty list instead of the one being iterated.
    auto watches = std::exchange(m_watches, {});
    for (auto &subscription : watches)
        subscription.close();
}

void Subscriber::closeListens()
{
    auto listens = std::exchange(m_listens, {});
    for (auto &subscription : listens)
        subscription.close();
}

// --- EntryBase ----------------------------------------------------------------------------------

EntryBase::EntryBase(Registry &registry, const ProviderBase &provider)
    : m_registry(registry), m_provider(provider), m_ref(&registry, this, this)
{
}

EntryBase::~EntryBase() = default;

void EntryBase::watchedChanged()
{
    // Only the first change marks the entry. Further changes before the rebuild are ignored, so a
    // round of changes leads to one rebuild.
    if (m_tornDown || m_invalid)
        return;
    m_invalid = true;
    // Dispose hooks and subscriptions are released at once; the rebuild waits until the current
    // announcement round reaches it.
    discard();
    // The weak pointer lets the step do nothing once the entry has been released.
    m_registry.announce([weak = weak_from_this()] {
        if (auto entry = weak.lock())
            entry->rebuildIfInvalid();
    });
}

// Also called from entryFor. A lookup made between the invalidation and the queued step rebuilds
// early, and the queued step then finds m_invalid false and does nothing.
void EntryBase::rebuildIfInvalid()
{
    if (!m_invalid || m_tornDown)
        return;
    m_invalid = false;
    rebuild();
}

void EntryBase::discard()
{
    auto hooks = std::exchange(m_disposeHooks, {});
    for (auto &hook : hooks) {
        // One failing hook must not keep the others from releasing what they hold; there is no
        // caller to hand its failure to.
        try {
            hook();
        } catch (...) {
        }
    }
    closeWatches();
    closeListens();
}

void EntryBase::tearDown()
{
    m_tornDown = true;
    // Raising the generation makes retries scheduled earlier fail their isCurrentRun check.
    ++m_generation;
    discard();
    // After this, a holder that outlives the entry gets InvalidStateError when it goes through
    // this Ref to the registry.
    m_ref.detach();
}

quint64 EntryBase::startRun()
{
    // Dependency failures recorded for the previous run do not carry over to the new one.
    m_dependencyFailures.clear();
    return ++m_generation;
}

bool EntryBase::shouldRetry(const std::exception_ptr &failure) const
{
    // A failure passed on from a dependency is not retried here.
    const bool fromDependency = std::find(m_dependencyFailures.begin(), m_dependencyFailures.end(), failure)
        != m_dependencyFailures.end();
    return !fromDependency && RetryPolicy::mayRetry(failure, m_retries);
}

void EntryBase::scheduleRetry(std::function<void()> retry)
{
    // The delay uses the retry count from before the increment.
    const auto delay = RetryPolicy::delayBefore(m_retries);
    ++m_retries;
    // The run number is captured so the timer callback can tell whether a newer run has started
    // since.
    const quint64 run = m_generation;
    std::weak_ptr<EntryBase> weak = weak_from_this();
    m_registry.timers().schedule(delay, [weak, run, retry = std::move(retry)] {
        auto entry = weak.lock();
        // A rebuild, a set by the holder or a teardown in the meantime makes this retry moot.
        if (!entry || !entry->isCurrentRun(run))
            return;
        retry();
    });
}

namespace {
struct RootSubscriber final : Subscriber {
    // The root reference is never rebuilt, so a change is ignored.
    void watchedChanged() override {}
};
} // namespace

} // namespace detail

// --- Ref ----------------------------------------------------------------------------------------

Registry &Ref::registry() const
{
    if (!m_registry)
        throw InvalidStateError(QStringLiteral("Reference used after its registry was torn down"));
    return *m_registry;
}

void Ref::onDispose(std::function<void()> hook)
{
    // Screen and root references have no owner entry, so they cannot register dispose hooks.
    if (!m_ownerEntry)
        throw InvalidStateError(QStringLiteral("Only providers register dispose hooks"));
    m_ownerEntry->addDisposeHook(std::move(hook));
}

// --- Registry -----------------------------------------------------------------------------------

Registry::Registry(std::shared_ptr<TimerSource> timers, std::vector<ProviderOverride> overrides)
    : m_timers(std::move(timers)),
      m_overrides(std::move(overrides)),
      m_rootSubscriber(std::make_unique<detail::RootSubscriber>()),
      m_rootRef(this, m_rootSubscriber.get(), nullptr)
{
}

Registry::~Registry()
{
    // Set first, so that entryFor refuses to create providers from here on.
    m_tearingDown = true;
    // Screens are detached before the entries go, so their watchers stop queuing rebuilds and
    // their destructors have nothing left to unregister.
    for (ScreenRef *screen : std::exchange(m_screens, {}))
        screen->detachFromRegistry();
    // Newest first, so that a provider is disposed before those it was built on. No provider can
    // be created from here on, so the list stays as it is.
    const auto entries = m_creationOrder;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        (*it)->tearDown();
    // Steps queued during teardown are dropped without running.
    m_pendingSteps.clear();
    m_rootSubscriber->closeWatches();
    m_rootSubscriber->closeListens();
    m_rootRef.detach();
}

std::shared_ptr<detail::EntryBase> Registry::entryFor(const ProviderBase &provider)
{
    if (auto found = m_entries.find(&provider); found != m_entries.end()) {
        const std::shared_ptr<detail::EntryBase> entry = found->second;
        // An entry still inside create() was reached again from its own body or from one it
        // depends on, which would hand out a half-built value.
        if (entry->isCreating())
            throw InvalidStateError(
                QStringLiteral("Provider %1 depends on itself").arg(QString::fromUtf8(provider.name())));
        // An invalidated entry is rebuilt before it is returned, so the caller does not get a
        // value that was already discarded.
        entry->rebuildIfInvalid();
        return entry;
    }
    if (m_tearingDown) {
        throw InvalidStateError(QStringLiteral("Provider %1 cannot be created while the registry is torn down")
                                    .arg(QString::fromUtf8(provider.name())));
    }
    // Overrides are matched by provider address, and the first match wins.
    const auto overridden = std::find_if(m_overrides.begin(), m_overrides.end(),
                                         [&](const ProviderOverride &o) { return o.provider == &provider; });
    auto entry = overridden != m_overrides.end() ? overridden->createEntry(*this) : provider.createEntry(*this);
    // Registered before create() runs, so a cycle is caught above instead of creating a second
    // entry.
    m_entries.emplace(&provider, entry);
    m_creationOrder.push_back(entry);
    entry->setCreating(true);
    // The guard clears the creating flag even when create() throws; the entry stays registered.
    struct CreatingReset {
        detail::EntryBase &entry;
        ~CreatingReset() { entry.setCreating(false); }
    } reset{*entry};
    entry->create();
    return entry;
}

void Registry::announce(std::function<void()> step)
{
    // Always queued first. A nested call only adds its step and returns, and the outer loop runs
    // it.
    m_pendingSteps.push_back(std::move(step));
    if (m_announcing)
        return;
    // One round at a time: what a listener or a rebuild changes is announced after the change at
    // hand, so that everyone hears every change in order.
    m_announcing = true;
    // Only the first failure is kept. Later steps still run, and the failure is rethrown once the
    // queue is empty.
    std::exception_ptr failure;
    while (!m_pendingSteps.empty()) {
        auto next = std::move(m_pendingSteps.front());
        m_pendingSteps.pop_front();
        try {
            next();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    // Cleared before the rethrow, so the next announce starts a new round.
    m_announcing = false;
    if (failure)
        std::rethrow_exception(failure);
}

void Registry::attach(ScreenRef *screen)
{
    m_screens.push_back(screen);
}

void Registry::detach(ScreenRef *screen)
{
    std::erase(m_screens, screen);
}

// --- ScreenRef ----------------------------------------------------------------------------------

class ScreenRef::Watcher final : public detail::Subscriber, public std::enable_shared_from_this<Watcher> {
public:
    Watcher(Registry *registry, std::function<void()> rebuild) : m_registry(registry), m_rebuild(std::move(rebuild)) {}

    void watchedChanged() override
    {
        // Watches are dropped at once, and the pending flag folds several changes into one queued
        // rebuild.
        closeWatches();
        if (m_rebuildPending || !m_registry)
            return;
        m_rebuildPending = true;
        m_registry->announce([weak = weak_from_this()] {
            if (auto watcher = weak.lock())
                watcher->rebuild();
        });
    }

    void detach()
    {
        closeWatches();
        closeListens();
        // With the registry pointer cleared, an already queued rebuild does nothing.
        m_registry = nullptr;
    }

private:
    void rebuild()
    {
        // Cleared before the rebuild runs, so a change during the rebuild can queue another one.
        m_rebuildPending = false;
        if (m_registry && m_rebuild)
            m_rebuild();
    }

    Registry *m_registry;
    std::function<void()> m_rebuild;
    bool m_rebuildPending = false;
};

ScreenRef::ScreenRef(Registry &registry, std::function<void()> rebuild)
    : m_watcher(std::make_shared<Watcher>(&registry, std::move(rebuild))), m_ref(&registry, m_watcher.get(), nullptr)
{
    // Registered so that the registry's destructor can detach this screen.
    registry.attach(this);
}

ScreenRef::~ScreenRef()
{
    // Once the registry has detached this screen there is nothing to unregister from, and
    // registry() would throw.
    if (!m_ref.isAttached())
        return;
    Registry &registry = m_ref.registry();
    m_watcher->detach();
    registry.detach(this);
}

void ScreenRef::detachFromRegistry()
{
    // Called from the registry's destructor, which has already taken this screen out of its list.
    m_watcher->detach();
    m_ref.detach();
}

} // namespace vexo
