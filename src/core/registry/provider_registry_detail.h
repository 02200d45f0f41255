#pragma once

// The registry's entries and their bookkeeping. Included by provider_registry.h; nothing else
// includes it.

#include "core/registry/provider_registry.h"
#include "core/registry/retry_policy.h"

#include <QtGlobal>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace vexo::detail {

// Whoever holds a reference: a provider's entry or a screen.
class Subscriber {
public:
    virtual ~Subscriber() = default;

    // Something this subscriber watched has changed.
    virtual void watchedChanged() = 0;

    void addWatch(Subscription subscription) { m_watches.push_back(std::move(subscription)); }
    void addListen(Subscription subscription) { m_listens.push_back(std::move(subscription)); }
    void closeWatches();
    void closeListens();

private:
    std::vector<Subscription> m_watches;
    std::vector<Subscription> m_listens;
};

// One provider's place in the registry.
class EntryBase : public Subscriber, public std::enable_shared_from_this<EntryBase> {
public:
    EntryBase(Registry &registry, const ProviderBase &provider);
    ~EntryBase() override;

    const ProviderBase &provider() const { return m_provider; }
    Ref &ref() { return m_ref; }
    bool isTornDown() const { return m_tornDown; }
    bool isCreating() const { return m_creating; }
    void setCreating(bool creating) { m_creating = creating; }

    // Runs the body (or the holder's build) for the first time.
    virtual void create() = 0;
    // Runs the body again if a watched change discarded the value; the retry count starts again.
    void rebuildIfInvalid();
    void addDisposeHook(std::function<void()> hook) { m_disposeHooks.push_back(std::move(hook)); }
    void rememberDependencyFailure(std::exception_ptr failure) { m_dependencyFailures.push_back(std::move(failure)); }
    void tearDown();
    // A set by the holder itself: builds under way and pending retries are moot.
    void supersedeRuns() { ++m_generation; }

protected:
    virtual void rebuild() = 0;

    // A watched provider changed: the value is discarded at once, the body runs again once the
    // change has been announced (or earlier, when someone reads this provider).
    void watchedChanged() override;
    // Discards the value: runs every dispose hook, closes the watches and the listens.
    void discard();
    // A new run of the body or build starts; results and retries of earlier runs are moot.
    quint64 startRun();
    bool isCurrentRun(quint64 run) const { return !m_tornDown && m_generation == run; }

    void scheduleRetry(std::function<void()> retry);
    bool shouldRetry(const std::exception_ptr &failure) const;

    Registry &m_registry;
    const ProviderBase &m_provider;
    Ref m_ref;
    int m_retries = 0;

private:
    std::vector<std::function<void()>> m_disposeHooks;
    std::vector<std::exception_ptr> m_dependencyFailures;
    quint64 m_generation = 0;
    bool m_creating = false;
    bool m_invalid = false;
    bool m_tornDown = false;
};

// An entry with a value of type V, its watchers and its listeners.
template <class V>
class ValueEntry : public EntryBase {
public:
    using EntryBase::EntryBase;
    using Listener = std::function<void(const V &previous, const V &next)>;

    // The current value; raises the last failure while the entry has none.
    V current() const
    {
        if (m_failure)
            std::rethrow_exception(m_failure);
        if (!m_value)
            throw InvalidStateError(QStringLiteral("Provider %1 has no value yet").arg(QString::fromUtf8(m_provider.name())));
        return *m_value;
    }

    // A watcher that already watches this entry is not added again: it hears of a change once.
    Subscription addWatcher(Subscriber *watcher)
    {
        if (std::find(m_watchers.begin(), m_watchers.end(), watcher) != m_watchers.end())
            return {};
        m_watchers.push_back(watcher);
        std::weak_ptr<EntryBase> weak = weak_from_this();
        return Subscription([weak, this, watcher] {
            if (weak.expired())
                return;
            std::erase(m_watchers, watcher);
        });
    }

    Subscription addListener(Listener listener)
    {
        auto record = std::make_shared<Listener>(std::move(listener));
        m_listeners.push_back(record);
        std::weak_ptr<EntryBase> weak = weak_from_this();
        return Subscription([weak, this, record] {
            if (weak.expired())
                return;
            std::erase(m_listeners, record);
        });
    }

    // Stores a new value and announces it when it differs from the previous one. Once torn
    // down, the value is kept and reaches nobody.
    void setValue(V next)
    {
        const bool recovered = static_cast<bool>(m_failure);
        m_failure = nullptr;
        if (m_value && sameValue(*m_value, next) && !recovered)
            return;
        std::optional<V> previous = std::exchange(m_value, std::move(next));
        if (isTornDown())
            return;
        // Those who watch and listen now hear of this change, with the values of this change,
        // after whatever change is being announced already. Who subscribed in between has seen
        // the new value already.
        m_registry.announce([weak = weak_from_this(), watchers = m_watchers, listeners = m_listeners,
                             previous = std::move(previous), next = *m_value] {
            auto self = std::static_pointer_cast<ValueEntry>(weak.lock());
            if (!self || self->isTornDown())
                return;
            self->invalidate(watchers);
            if (previous)
                self->notify(listeners, *previous, next);
        });
    }

    // Keeps a failure that readers get instead of a value.
    void setFailure(std::exception_ptr failure)
    {
        m_failure = std::move(failure);
        if (isTornDown())
            return;
        m_registry.announce([weak = weak_from_this(), watchers = m_watchers] {
            if (auto self = std::static_pointer_cast<ValueEntry>(weak.lock()); self && !self->isTornDown())
                self->invalidate(watchers);
        });
    }

    const std::optional<V> &storedValue() const { return m_value; }

private:
    void notify(const std::vector<std::shared_ptr<Listener>> &listeners, const V &previous, const V &next)
    {
        std::exception_ptr failure;
        for (const auto &listener : listeners) {
            if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
                continue; // closed in the meantime
            try {
                (*listener)(previous, next);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    void invalidate(const std::vector<Subscriber *> &watchers)
    {
        for (Subscriber *watcher : watchers) {
            if (std::find(m_watchers.begin(), m_watchers.end(), watcher) != m_watchers.end())
                watcher->watchedChanged();
        }
    }

    std::optional<V> m_value;
    std::exception_ptr m_failure;
    std::vector<Subscriber *> m_watchers;
    std::vector<std::shared_ptr<Listener>> m_listeners;
};

// Entries of state holders expose the holder to Ref::holder.
template <class H>
class HolderAccess {
public:
    virtual ~HolderAccess() = default;
    virtual H &holderObject() = 0;
};

template <class T>
class PlainEntry final : public ValueEntry<T> {
public:
    PlainEntry(Registry &registry, const Provider<T> &provider, typename Provider<T>::Body body)
        : ValueEntry<T>(registry, provider), m_body(std::move(body))
    {
    }

    void create() override { run(); }

protected:
    void rebuild() override
    {
        this->m_retries = 0;
        run();
    }

private:
    void run()
    {
        this->startRun();
        try {
            this->setValue(m_body(this->m_ref));
        } catch (...) {
            failed(std::current_exception());
        }
    }

    void failed(std::exception_ptr failure)
    {
        this->setFailure(failure);
        if (!this->shouldRetry(failure))
            return;
        this->scheduleRetry([this] {
            this->discard();
            run();
        });
    }

    typename Provider<T>::Body m_body;
};

template <class H>
class StateHolderEntry final : public ValueEntry<typename H::State>, public HolderAccess<H> {
    using S = typename H::State;

public:
    StateHolderEntry(Registry &registry, const ProviderBase &provider, std::shared_ptr<H> holder)
        : ValueEntry<S>(registry, provider), m_holder(std::move(holder))
    {
    }
    H &holderObject() override { return *m_holder; }

    void create() override
    {
        m_holder->m_entry = std::static_pointer_cast<ValueEntry<S>>(this->shared_from_this());
        run();
    }

protected:
    void rebuild() override
    {
        this->m_retries = 0;
        run();
    }

private:
    void run()
    {
        this->startRun();
        try {
            this->setValue(m_holder->build());
        } catch (...) {
            const auto failure = std::current_exception();
            this->setFailure(failure);
            if (this->shouldRetry(failure)) {
                this->scheduleRetry([this] {
                    this->discard();
                    run();
                });
            }
        }
    }

    std::shared_ptr<H> m_holder;
};

template <class H>
class AsyncStateHolderEntry final : public ValueEntry<AsyncValue<typename H::State>>, public HolderAccess<H> {
    using S = typename H::State;
    using V = AsyncValue<S>;

public:
    AsyncStateHolderEntry(Registry &registry, const ProviderBase &provider, std::shared_ptr<H> holder)
        : ValueEntry<V>(registry, provider), m_holder(std::move(holder))
    {
    }
    H &holderObject() override { return *m_holder; }

    void create() override
    {
        m_holder->m_entry = std::static_pointer_cast<ValueEntry<V>>(this->shared_from_this());
        this->setValue(V::loading());
        startBuild();
    }

protected:
    void rebuild() override
    {
        this->m_retries = 0;
        set(V::loading());
        startBuild();
    }

private:
    void set(const V &next)
    {
        const auto &previous = this->storedValue();
        this->setValue(previous ? next.carryingOver(*previous) : next);
    }

    void startBuild()
    {
        const quint64 run = this->startRun();
        auto self = std::static_pointer_cast<AsyncStateHolderEntry>(this->shared_from_this());
        runBuild(m_holder, self, run);
    }

    // Fire and forget: every outcome is handled here, nothing escapes.
    static QCoro::Task<void> runBuild(std::shared_ptr<H> holder, std::weak_ptr<AsyncStateHolderEntry> weak, quint64 run)
    {
        std::optional<S> result;
        std::exception_ptr failure;
        try {
            result.emplace(co_await holder->build());
        } catch (...) {
            failure = std::current_exception();
        }
        auto entry = weak.lock();
        if (!entry || !entry->isCurrentRun(run))
            co_return;
        if (failure)
            entry->failed(failure);
        else
            entry->setValue(V::data(std::move(*result)));
    }

    void failed(const std::exception_ptr &failure)
    {
        if (!this->shouldRetry(failure)) {
            set(V::error(failure));
            return;
        }
        const auto &current = this->storedValue();
        this->setValue((current ? *current : V::loading()).retrying(failure));
        this->scheduleRetry([this] {
            this->discard();
            startBuild();
        });
    }

    std::shared_ptr<H> m_holder;
};

} // namespace vexo::detail

namespace vexo {

// ---------------------------------------------------------------------------------------------
// Providers

template <class T>
std::shared_ptr<detail::EntryBase> Provider<T>::createEntry(Registry &registry) const
{
    return std::make_shared<detail::PlainEntry<T>>(registry, *this, m_body);
}

template <class T>
ProviderOverride Provider<T>::overrideWith(Body body) const
{
    return {this, [this, body = std::move(body)](Registry &registry) -> std::shared_ptr<detail::EntryBase> {
                return std::make_shared<detail::PlainEntry<T>>(registry, *this, body);
            }};
}

template <class H, template <class> class Entry, class V>
std::shared_ptr<detail::EntryBase> HolderProvider<H, Entry, V>::createEntry(Registry &registry) const
{
    return std::make_shared<Entry<H>>(registry, *this, m_factory());
}

template <class H, template <class> class Entry, class V>
ProviderOverride HolderProvider<H, Entry, V>::overrideWith(Factory factory) const
{
    return {this, [this, factory = std::move(factory)](Registry &registry) -> std::shared_ptr<detail::EntryBase> {
                return std::make_shared<Entry<H>>(registry, *this, factory());
            }};
}

// ---------------------------------------------------------------------------------------------
// State holders

namespace detail {
template <class E>
std::shared_ptr<E> lockHolderEntry(const std::weak_ptr<E> &weak)
{
    auto entry = weak.lock();
    if (!entry)
        throw InvalidStateError(QStringLiteral("State holder used without its registry entry"));
    return entry;
}
} // namespace detail

template <class S>
std::shared_ptr<detail::ValueEntry<S>> StateHolder<S>::lockedEntry() const
{
    return detail::lockHolderEntry(m_entry);
}

template <class S>
detail::ValueEntry<S> &StateHolder<S>::entry() const
{
    return *lockedEntry();
}

template <class S>
S StateHolder<S>::state() const
{
    return entry().current();
}

template <class S>
void StateHolder<S>::setState(S next)
{
    auto entry = lockedEntry();
    entry->supersedeRuns();
    entry->setValue(std::move(next));
}

template <class S>
Ref &StateHolder<S>::ref() const
{
    return entry().ref();
}

template <class S>
std::shared_ptr<StateHolder<S>> StateHolder<S>::keepAlive() const
{
    // Shares ownership of the entry, which owns this holder.
    return std::shared_ptr<StateHolder>(lockedEntry(), const_cast<StateHolder *>(this));
}

template <class S>
std::shared_ptr<detail::ValueEntry<AsyncValue<S>>> AsyncStateHolder<S>::lockedEntry() const
{
    return detail::lockHolderEntry(m_entry);
}

template <class S>
detail::ValueEntry<AsyncValue<S>> &AsyncStateHolder<S>::entry() const
{
    return *lockedEntry();
}

template <class S>
AsyncValue<S> AsyncStateHolder<S>::state() const
{
    return entry().current();
}

template <class S>
void AsyncStateHolder<S>::setState(const AsyncValue<S> &next)
{
    auto entry = lockedEntry();
    entry->supersedeRuns();
    entry->setValue(next.carryingOver(entry->current()));
}

template <class S>
Ref &AsyncStateHolder<S>::ref() const
{
    return entry().ref();
}

template <class S>
std::shared_ptr<AsyncStateHolder<S>> AsyncStateHolder<S>::keepAlive() const
{
    return std::shared_ptr<AsyncStateHolder>(lockedEntry(), const_cast<AsyncStateHolder *>(this));
}

// ---------------------------------------------------------------------------------------------
// Ref

template <class P>
detail::ValueEntry<typename P::Value> &Ref::entryOf(const P &provider)
{
    auto entry = registry().entryFor(provider);
    return static_cast<detail::ValueEntry<typename P::Value> &>(*entry);
}

template <class V>
V Ref::valueOf(detail::ValueEntry<V> &entry)
{
    try {
        return entry.current();
    } catch (...) {
        // Remembered so that the owner's own failure is not retried when it is this one.
        if (m_ownerEntry)
            m_ownerEntry->rememberDependencyFailure(std::current_exception());
        throw;
    }
}

template <class P>
typename P::Value Ref::watch(const P &provider)
{
    auto &entry = entryOf(provider);
    m_owner->addWatch(entry.addWatcher(m_owner));
    return valueOf(entry);
}

template <class P>
typename P::Value Ref::read(const P &provider)
{
    return valueOf(entryOf(provider));
}

template <class P>
typename P::Holder &Ref::holder(const P &provider)
{
    auto entry = registry().entryFor(provider);
    return dynamic_cast<detail::HolderAccess<typename P::Holder> &>(*entry).holderObject();
}

template <class P, class Callback>
Subscription Ref::listen(const P &provider, Callback callback)
{
    auto &entry = entryOf(provider);
    Subscription subscription = entry.addListener(std::move(callback));
    m_owner->addListen(subscription);
    return subscription;
}

} // namespace vexo
