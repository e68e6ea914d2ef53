// The host application: a background program without windows.
//
//   main loop --launch--> AppDelegate --> MainViewController --loadToken--> agent state file
//                                          |  seActivator ----> SystemExtensionManager
//                                          |  dnsActivator ---> DNSProxyManager (store)
//                                          |  VPN wait -------> VPNManager, NotificationCenter,
//                                          |                    300 s limit on the main queue
//   main loop --quit----> AppDelegate --> shutdown: VPN watch removed, disable requested
//
// Everything runs on the main thread; callbacks hold the controller weakly.
#include "VelmoraMacProxy/AppDelegate.h"

#include "VelmoraMacProxy/HostLog.h"

namespace velmora::host {

void AppDelegate::applicationDidFinishLaunching() {
  // The activation policy (no Dock icon, menu or window) has no counterpart off macOS.
  nsLog("Velmora: applicationDidFinishLaunching");
  viewController_ = MainViewController::create(environment_);
  viewController_->view();
}

void AppDelegate::applicationWillTerminate() {
  if (viewController_) {
    viewController_->shutdown();
  }
}

} // namespace velmora::host
