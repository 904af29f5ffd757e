// The demonstration exchange plug-in of scripts/run.sh exchange: one protocol over HTTP and
// one over raw connections, each answering what reaches it.
function createInstance() {
  var p = new ExchangePlugin();
  p.setInfo({name: 'demoexchange', caption: 'Demonstration exchange'});
  p.addProtocol('demohttp', 1, 'demohttp', 'Demonstration exchange over HTTP');
  p.addProtocol('demoraw', 1, 'demoraw', 'Demonstration exchange over a raw connection');
  // An HTTP request of the "demohttp" protocol.
  p.serveRequest = function (request) {
    return {
      status: 200,
      headers: {'Content-Type': 'text/plain; charset=utf-8'},
      body: 'demoexchange: ' + request.method + ' ' + request.path + ' received ' + request.body.length
        + ' characters on ' + request.protocol + '\n'
    };
  };
  // The bytes of a connection of the "demoraw" protocol: every line is acknowledged with its
  // bytes as they came (dataBytes holds one character per byte), binary lines included.
  p.serveData = function (connection) {
    var lines = connection.dataBytes.split('\n');
    var answer = '';
    for (var i = 0; i < lines.length; ++i) {
      if (lines[i].length > 0)
        answer += 'ACK ' + lines[i] + '\n';
    }
    return {dataBytes: answer};
  };
  return p;
}
