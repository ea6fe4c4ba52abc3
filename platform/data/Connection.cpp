// Connecting, disconnecting and client registration of connections.
#include "platform/data/Connection.h"

#include <algorithm>

#include "platform/data/DataSet.h"

namespace platform::data {

// Turns a change of the connected state into a fixed sequence of events, virtual hooks and client
// calls. SetConnected asks GetConnected for the current state instead of storing one, so a derived
// class has to supply it. Clients are linked by free notifications, and a freed one leaves the
// list through Notification.
TCustomConnection::~TCustomConnection() { Destroying(); }

void TCustomConnection::SetConnected(bool value) {
  if (value == GetConnected()) return;
  if (value) {
    Fire(BeforeConnect, *this);
    DoConnect();
    SendConnectEvent(true);
    Fire(AfterConnect, *this);
  } else {
    Fire(BeforeDisconnect, *this);
    // Clients hear of closing before DoDisconnect, while the connection is still up, and of
    // opening only after DoConnect.
    SendConnectEvent(false);
    DoDisconnect();
    Fire(AfterDisconnect, *this);
  }
}

int32_t TCustomConnection::DataSetCount() const {
  return static_cast<int32_t>(std::count_if(FClients.begin(), FClients.end(), [](const TClient& c) {
    return dynamic_cast<TDataSet*>(c.Client) != nullptr;
  }));
}

TDataSet* TCustomConnection::DataSets(int32_t index) const {
  for (const TClient& client : FClients) {
    auto* dataSet = dynamic_cast<TDataSet*>(client.Client);
    // Only data sets count index down: with a data set, another client and a data set registered,
    // index 1 gives the third client.
    if (dataSet != nullptr && index-- == 0) return dataSet;
  }
  return nullptr;
}

void TCustomConnection::RegisterClient(TComponent* client, TConnectChangeEvent event) {
  if (client == nullptr) return;
  const bool known = std::any_of(FClients.begin(), FClients.end(),
                                 [client](const TClient& c) { return c.Client == client; });
  // A repeated registration keeps the first event and ignores the new one.
  if (known) return;
  FClients.push_back({client, std::move(event)});
  FreeNotification(client);
}

void TCustomConnection::UnRegisterClient(TComponent* client) {
  DropClient(client);
  RemoveFreeNotification(client);
}

void TCustomConnection::DropClient(TComponent* client) {
  FClients.erase(std::remove_if(FClients.begin(), FClients.end(),
                                [client](const TClient& c) { return c.Client == client; }),
                 FClients.end());
}

void TCustomConnection::SendConnectEvent(bool connecting) {
  // The loop runs over a copy, so an event may register or unregister clients.
  const std::vector<TClient> clients = FClients;
  for (const TClient& client : clients)
    if (client.Event) client.Event(*this, connecting);
}

void TCustomConnection::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove) DropClient(component);
}

}  // namespace platform::data
