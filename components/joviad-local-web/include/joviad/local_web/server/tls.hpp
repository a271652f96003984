// The TLS layer's process-wide cryptographic provider.
#pragma once

namespace joviad::local_web {

// Makes OpenSSL's default provider the one every outgoing TLS connection of
// this process uses (the cloud service, downloads, the cloud phone relay).
// Once per process; later calls, and a provider already in place, change
// nothing.
void install_tls_provider();

}  // namespace joviad::local_web
