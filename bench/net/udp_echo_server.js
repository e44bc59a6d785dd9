// The UDP echo server of the network benchmark, on Node's dgram module.
const dgram = require("dgram");
const server = dgram.createSocket("udp4");
server.on("message", (data, from) => server.send(data, from.port, from.address));
server.bind(0, "127.0.0.1", () => console.log(server.address().port));
