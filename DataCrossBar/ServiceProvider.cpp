// Service provider: named service with a locked pool of agent records.

#include "ServiceProvider.h"

#include <cstring>

#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

namespace {

bool usable(const ServiceProvider *p) { return p && p->active == 1; }

// Calls release for every agent in use. The provider's lock is not held
// across a call: a release may stop agent threads that themselves remove
// agents from this provider, and holding the lock while joining them would
// deadlock.
int releaseAll(ServiceProvider *p, ServiceProviderReleaseFunc release, va_list args)
{
    int rc = 0;
    lockZENTResourceArray(&p->agents);
    const int n = getZENTResourceArraySize(&p->agents);
    unlockZENTResourceArray(&p->agents);
    for (int id = 0; id < n; ++id) {
        void *agent = getServiceProviderAgent(p, id);
        if (!agent)
            continue;
        va_list copy;
        va_copy(copy, args);
        rc |= release(p, id, agent, copy);
        va_end(copy);
    }
    return rc;
}

} // namespace

extern "C" {

int initServiceProvider(ServiceProvider *provider, const ServiceProviderConfig *config)
{
    if (!provider || !config || config->agentSize <= 0)
        return -1;
    std::memset(provider, 0, sizeof(*provider));
    provider->serviceId = config->serviceId;
    provider->word = config->word;
    // The configured name may fill its field without a NUL.
    size_t len = strnlen(config->name, sizeof(config->name));
    if (len >= sizeof(provider->name))
        len = sizeof(provider->name) - 1;
    std::memcpy(provider->name, config->name, len);
    provider->host = config->host;
    provider->applicantHost = config->applicantHost;

    const int capacity = config->agentCapacity > 0 ? config->agentCapacity : SERVICE_PROVIDER_DEFAULT_AGENTS;
    const int keySize = config->agentKeySize >= SERVICE_PROVIDER_MIN_KEY_BYTES ? config->agentKeySize
                                                                               : SERVICE_PROVIDER_MIN_KEY_BYTES;
    if (initZENTResourceArray(&provider->agents, capacity, 0, capacity, keySize, config->agentSize,
                              config->agentCompare) != 0)
        return -1;
    if (initZENTRecursiveMutex(&provider->lock) != 0) {
        destroyZENTResourceArray(&provider->agents);
        return -1;
    }
    setZENTResourceArrayLock(&provider->agents, &provider->lock);
    provider->require = nullptr;
    provider->decline = nullptr;
    provider->active = 1;
    return 0;
}

int destroyServiceProvider(ServiceProvider *provider, ServiceProviderReleaseFunc release, ...)
{
    if (!provider)
        return -1;
    if (provider->active != 1)
        return 0;
    int rc = 0;
    if (release) {
        va_list args;
        va_start(args, release);
        rc |= releaseAll(provider, release, args);
        va_end(args);
    }
    rc |= destroyZENTResourceArray(&provider->agents);
    rc |= destroyZENTMutex(&provider->lock) == 0 ? 0 : -1;
    provider->active = 0;
    provider->require = nullptr;
    provider->decline = nullptr;
    return rc;
}

int startServiceProvider(ServiceProvider *provider)
{
    (void)provider;
    return 0;
}

int stopServiceProvider(ServiceProvider *provider, ServiceProviderReleaseFunc release, ...)
{
    if (!usable(provider))
        return -1;
    if (!release)
        return 0;
    va_list args;
    va_start(args, release);
    const int rc = releaseAll(provider, release, args);
    va_end(args);
    return rc == -1 ? -1 : 0;
}

int addServiceProviderAgent(ServiceProvider *provider, void *key)
{
    if (!usable(provider))
        return -1;
    return acquireZENTResource(&provider->agents, key);
}

void *findServiceProviderAgent(ServiceProvider *provider, const void *key)
{
    if (!usable(provider) || !key)
        return nullptr;
    lockZENTResourceArray(&provider->agents);
    const int id = locateZENTResource(&provider->agents, key);
    void *agent = id >= 0 ? getZENTResource(&provider->agents, id) : nullptr;
    unlockZENTResourceArray(&provider->agents);
    return agent;
}

void *getServiceProviderAgent(ServiceProvider *provider, int id)
{
    if (!usable(provider) || id < 0)
        return nullptr;
    lockZENTResourceArray(&provider->agents);
    void *agent = getZENTResource(&provider->agents, id);
    unlockZENTResourceArray(&provider->agents);
    return agent;
}

int removeServiceProviderAgent(ServiceProvider *provider, int id)
{
    if (!usable(provider) || id < 0)
        return -1;
    lockZENTResourceArray(&provider->agents);
    const int rc = getZENTResource(&provider->agents, id) ? releaseZENTResource(&provider->agents, id) : -1;
    unlockZENTResourceArray(&provider->agents);
    return rc;
}

int sortServiceProviderAgent(ServiceProvider *provider, int id, const void *key)
{
    if (!usable(provider) || id < 0 || !key)
        return -1;
    return setZENTResourceKey(&provider->agents, id, key);
}

int getServiceProviderAgentNumber(ServiceProvider *provider)
{
    if (!usable(provider))
        return -1;
    return getZENTResourceArrayInuseSize(&provider->agents);
}

int getServiceProviderServiceID(const ServiceProvider *provider)
{
    return provider ? provider->serviceId : -1;
}

void *getServiceProviderHost(const ServiceProvider *provider)
{
    return provider ? provider->host : nullptr;
}

void *getServiceProviderApplicantHost(const ServiceProvider *provider)
{
    return provider ? provider->applicantHost : nullptr;
}

int getServiceProviderServiceName(const ServiceProvider *provider, char *buffer, int size)
{
    if (!provider || !buffer || size <= 0)
        return -1;
    const size_t len = strnlen(provider->name, sizeof(provider->name));
    // The NUL needs a byte of its own: a buffer exactly as long as the name
    // would be overrun by one.
    if (static_cast<size_t>(size) <= len)
        return -1;
    std::memcpy(buffer, provider->name, len);
    buffer[len] = '\0';
    return 0;
}

} // extern "C"
