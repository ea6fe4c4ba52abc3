// TCustomConnection: the base of connection components. Connected runs
// through DoConnect/DoDisconnect and GetConnected with the connect events;
// clients (data sets and others) register with an optional connect-change
// event and are told when the connection opens or closes.
#pragma once

#include <functional>
#include <vector>

#include "platform/data/Component.h"

namespace platform::data {

class TDataSet;
class TCustomConnection;

using TConnectChangeEvent = std::function<void(TCustomConnection&, bool connecting)>;
using TConnectionNotifyEvent = std::function<void(TCustomConnection&)>;

class TCustomConnection : public TComponent {
 public:
  TCustomConnection() = default;
  ~TCustomConnection() override;

  bool Connected() const { return GetConnected(); }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // The registered clients that are data sets, in order of registration.
  int32_t DataSetCount() const;
  TDataSet* DataSets(int32_t index) const;

  // A client is told through event (when given) about connecting and
  // disconnecting. Overrides of UnRegisterClient call the base first; an
  // override may end the component's life as its last action.
  virtual void RegisterClient(TComponent* client, TConnectChangeEvent event = {});
  virtual void UnRegisterClient(TComponent* client);

  TConnectionNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() const { return false; }
  void SendConnectEvent(bool connecting);
  // A freed client leaves the client list.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  struct TClient {
    TComponent* Client;
    TConnectChangeEvent Event;
  };
  std::vector<TClient> FClients;

  void DropClient(TComponent* client);
  static void Fire(const TConnectionNotifyEvent& event, TCustomConnection& connection) {
    if (event) event(connection);
  }
};

}  // namespace platform::data
