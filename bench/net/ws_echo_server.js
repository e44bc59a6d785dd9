// The WebSocket echo server of the network benchmark, on Node's `ws`
// package (installed by run.sh into its temporary folder).
const { WebSocketServer } = require("ws");
const server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/ws" }, () =>
  console.log(server.address().port));
server.on("connection", (socket) => {
  socket.on("message", (data, binary) => socket.send(data, { binary }));
  socket.on("error", () => {});
});
