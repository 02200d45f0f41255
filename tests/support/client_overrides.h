#pragma once

#include "core/registry/provider_registry.h"
#include "features/auth/providers/auth_provider.h"

#include <vector>

// The client's own wiring of the API client, pointed at a test server instead of the compiled-in one.
inline vexo::ProviderOverride apiClientAt(const QString &baseUrl)
{
    return vexo::apiClientProvider.overrideWith([baseUrl](vexo::Ref &ref) { return vexo::makeApiClient(ref, baseUrl); });
}
