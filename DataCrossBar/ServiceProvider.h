/*
 * Service provider: a named service that a data cross bar node offers to
 * other nodes, with a pool of agent records (one per client of the service)
 * held in a resource array and guarded by the provider's recursive mutex.
 *
 * The owner installs the require and decline operations after
 * initialisation; the node calls them when a flow asks for the service and
 * when such a flow ends. The record holds a mutex: it is not moved or copied
 * while initialised.
 */
#ifndef KORA_DATAXBAR_SERVICEPROVIDER_H
#define KORA_DATAXBAR_SERVICEPROVIDER_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICE_PROVIDER_NAME_BYTES      256
#define SERVICE_PROVIDER_DEFAULT_AGENTS  256
#define SERVICE_PROVIDER_MIN_KEY_BYTES   4

typedef struct ServiceProvider ServiceProvider;

/* Require / decline: (provider, the node's request record, pointer to the
 * request's service-id word and what follows it). Result: the agent ID, or
 * -1. */
typedef int (*ServiceProviderRequestFunc)(ServiceProvider *provider, void *request, void *tail);

/* Called by stop and destroy for every agent record in use, with the
 * caller's further arguments. */
typedef int (*ServiceProviderReleaseFunc)(ServiceProvider *provider, int id, void *agent,
                                          va_list args);

struct ServiceProvider {
    int32_t serviceId;
    char name[SERVICE_PROVIDER_NAME_BYTES];   /* always NUL-terminated */
    int32_t word;
    ZENTResourceArray agents;                 /* agent records, ID = pool slot */
    pthread_mutex_t lock;                     /* recursive; guards agents */
    ServiceProviderRequestFunc require;
    ServiceProviderRequestFunc decline;
    int32_t active;                           /* 1 between init and destroy */
    void *host;
    void *applicantHost;
};

typedef struct ServiceProviderConfig {
    int32_t serviceId;
    int32_t word;
    char name[SERVICE_PROVIDER_NAME_BYTES];   /* copied up to its NUL, at most 255 bytes */
    int32_t agentCapacity;                    /* not positive: 256 */
    int32_t agentSize;                        /* bytes per agent record; must be positive */
    int32_t agentKeySize;                     /* below 4: 4 */
    ZENTCompareFunc agentCompare;             /* NULL: agents have no key index */
    void *host;
    void *applicantHost;
} ServiceProviderConfig;

int initServiceProvider(ServiceProvider *provider, const ServiceProviderConfig *config);
/* release may be NULL; its further arguments follow it. OR of the results. */
int destroyServiceProvider(ServiceProvider *provider, ServiceProviderReleaseFunc release, ...);
/* Nothing to start: 0. */
int startServiceProvider(ServiceProvider *provider);
/* -1 when the OR of the release results is -1, else 0. */
int stopServiceProvider(ServiceProvider *provider, ServiceProviderReleaseFunc release, ...);

/* key may be NULL; otherwise the new ID is written into its first word. */
int addServiceProviderAgent(ServiceProvider *provider, void *key);
void *findServiceProviderAgent(ServiceProvider *provider, const void *key);
void *getServiceProviderAgent(ServiceProvider *provider, int id);
int removeServiceProviderAgent(ServiceProvider *provider, int id);
int sortServiceProviderAgent(ServiceProvider *provider, int id, const void *key);
int getServiceProviderAgentNumber(ServiceProvider *provider);

int getServiceProviderServiceID(const ServiceProvider *provider);
void *getServiceProviderHost(const ServiceProvider *provider);
void *getServiceProviderApplicantHost(const ServiceProvider *provider);
/* Copies the name and its NUL when size leaves room for both; 0, else -1. */
int getServiceProviderServiceName(const ServiceProvider *provider, char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
