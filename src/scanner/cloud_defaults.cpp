#include <string>

#include <fmt/format.h>

#include "install/install.h"
#include "orv/build_settings.h"
#include "scanner/cloud.h"

namespace orv::scanner {

std::string resolveBaseUrl(const exec::Config& config, std::string_view label) {
  if (!config.CloudUrl.empty()) {
    std::string_view url = config.CloudUrl;
    if (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
  }
  return fmt::format("https://{}{}", label,
                     install::RegionHostSuffix(config.ApiKey, settings::kScannerCloudDomain, settings::kScannerGovDomain));
}

exec::OSConfig getLocalDefaultConfig() {
  return exec::OSConfig{
      .DefaultExcludes =
          {
              "./proc/**",
              "./sys/**",
              "./dev/**",
              "./tmp/**",
              "./var/cache/**",
              "./var/tmp/**",
              "**/io.containerd.snapshotter.v1.overlayfs/**",
              "./var/lib/docker/overlay2/**",
              "./var/lib/docker/rootfs/overlayfs/**",
              "./var/lib/docker/volumes/**",
              "./home/deploy/.jenkins/cache/**",
              "./root/.gradle/caches/**",
              "./var/log/**",
              "./var/lib/waagent/**",
              "./opt/microsoft/azuremonitoragent/**",
              "./opt/sentinelone/**",
              "./srv/elastic-agent/**",
              "./var/lib/mysql/**",
              "./var/lib/containerd/**/snapshots/**",
              "./var/lib/soci-snapshotter-grpc/**",
              "./var/lib/docker/**/aufs/**",
              "./var/lib/docker/**/btrfs/**",
              "./usr/lib/google-cloud-sdk/**",
              "./snap/**",
              "./usr/share/doc/**",
              "./opt/buildAgent/**",
              "./opt/td-agent/**",
              "./data/var/lib/docker/**",
              "./boot/vmlinuz-*",
              "**/microk8s/**",
              "**/.m2/**",
              "**/*.zip",
              "**/*.war",
              "**/*.ko",
              "**/overlays/**",
              "**/overlay2/**",
              "**/overlay/**",
              "**/.npm/**",
              "**/.yarn/**",
              "**/.cache/**",
              "**/.git/**",
              "**/.svn/**",
              "**/evs-software/evs-lsmvia-server/**",
              "**/*.go",
              "**/go.mod",
              "./usr/src/**",
              "./usr/lib/.build-id/**",
              "./mnt/nfs_share/**",
          },
      .OSCatalogers = {"alpm-db-cataloger", "apk-db-cataloger", "dpkg-db-cataloger", "linux-kernel-cataloger",
                       "portage-cataloger", "rpm-db-cataloger"},
      .RemoveCatalogers = {"rpm-archive-cataloger", "deb-archive-cataloger"},
      .AddCatalogers = {},
  };
}

}  // namespace orv::scanner
