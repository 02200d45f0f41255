#include "core/registry/provider_registry.h"

#include <algorithm>

namespace vexo {

// --- Subscription -------------------------------------------------------------------------------

Subscription::Subscription(std::function<void()> closer)
    : m_state(std::make_shared<State>(State{std::move(closer)}))
{
}

void Subscription::close()
{
    if (!m_state || !m_state->closer)
        return;
    auto closer = std::exchange(m_state->closer, nullptr);
    closer();
}

bool Subscription::isActive() const
{
    return m_state && m_state->closer;
}

// --- Subscriber ---------------------------------------------------------------------------------

void Subscriber::closeWatches()
{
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

// --- Ref ----------------------------------------------------------------------------------------

Registry &Ref::registry() const
{
    if (!m_registry)
        throw InvalidStateError(QStringLiteral("Reference used after its registry was torn down"));
    return *m_registry;
}

void Ref::onDispose(std::function<void()> hook)
{
    if (!m_ownerEntry)
        throw InvalidStateError(QStringLiteral("Only providers register dispose hooks"));
    m_ownerEntry->m_disposeHooks.push_back(std::move(hook));
}

// --- EntryBase ----------------------------------------------------------------------------------

EntryBase::EntryBase(Registry &registry, const ProviderBase &provider)
    : m_registry(registry), m_provider(provider), m_ref(&registry, this, this)
{
}

EntryBase::~EntryBase() = default;

void EntryBase::watchedChanged()
{
    if (m_tornDown)
        return;
    runDisposeHooks();
    closeWatches();
    closeListens();
    rebuild();
}

void EntryBase::runDisposeHooks()
{
    auto hooks = std::exchange(m_disposeHooks, {});
    for (auto &hook : hooks)
        hook();
}

void EntryBase::tearDown()
{
    runDisposeHooks();
    closeWatches();
    closeListens();
    m_tornDown = true;
    ++m_generation;
    m_ref.detach();
}

bool EntryBase::isDependencyFailure(const std::exception_ptr &failure) const
{
    return std::find(m_dependencyFailures.begin(), m_dependencyFailures.end(), failure)
        != m_dependencyFailures.end();
}

bool EntryBase::shouldRetry(const std::exception_ptr &failure) const
{
    return !isDependencyFailure(failure) && RetryPolicy::mayRetry(failure, m_retries);
}

void EntryBase::scheduleRetry(std::function<void()> retry)
{
    const auto delay = RetryPolicy::delayBefore(m_retries);
    ++m_retries;
    const quint64 generation = m_generation;
    std::weak_ptr<EntryBase> weak = weak_from_this();
    m_registry.timers().schedule(delay, [weak, generation, retry = std::move(retry)] {
        auto entry = weak.lock();
        // A rebuild or a teardown in the meantime makes this retry moot.
        if (!entry || entry->m_tornDown || entry->m_generation != generation)
            return;
        retry();
    });
}

// --- Registry -----------------------------------------------------------------------------------

Registry::Registry(std::shared_ptr<TimerSource> timers, std::vector<ProviderOverride> overrides)
    : m_timers(std::move(timers)), m_overrides(std::move(overrides)), m_rootRef(this, &m_rootSubscriber, nullptr)
{
}

Registry::~Registry()
{
    for (ScreenRef *screen : std::exchange(m_screens, {}))
        screen->detachFromRegistry();
    // Newest first, so that a provider is disposed before those it was built on.
    for (auto it = m_creationOrder.rbegin(); it != m_creationOrder.rend(); ++it)
        (*it)->tearDown();
    m_rootRef.detach();
}

std::shared_ptr<EntryBase> Registry::entryFor(const ProviderBase &provider)
{
    if (auto found = m_entries.find(&provider); found != m_entries.end()) {
        if (found->second->m_creating)
            throw InvalidStateError(
                QStringLiteral("Provider %1 depends on itself").arg(QString::fromUtf8(provider.name())));
        return found->second;
    }
    const auto overridden = std::find_if(m_overrides.begin(), m_overrides.end(),
                                         [&](const ProviderOverride &o) { return o.provider == &provider; });
    auto entry = overridden != m_overrides.end() ? overridden->createEntry(*this) : provider.createEntry(*this);
    m_entries.emplace(&provider, entry);
    m_creationOrder.push_back(entry);
    entry->m_creating = true;
    struct CreatingReset {
        EntryBase &entry;
        ~CreatingReset() { entry.m_creating = false; }
    } reset{*entry};
    entry->create();
    return entry;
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

ScreenRef::ScreenRef(Registry &registry, std::function<void()> rebuild)
    : m_rebuild(std::move(rebuild)), m_ref(&registry, this, nullptr)
{
    registry.attach(this);
}

ScreenRef::~ScreenRef()
{
    if (!m_ref.isAttached())
        return;
    closeWatches();
    closeListens();
    m_ref.registry().detach(this);
}

void ScreenRef::watchedChanged()
{
    closeWatches();
    if (m_rebuild)
        m_rebuild();
}

void ScreenRef::detachFromRegistry()
{
    m_watches.clear();
    m_listens.clear();
    m_ref.detach();
}

} // namespace vexo
