// An exchange plug-in that answers with what it was sent, as bytes or as text, over HTTP
// ("byteshttp") and over raw connections ("bytesraw").
//   /echo            the body's bytes
//   /text            the body's text view, answered as text
//   /lengths         "<bytes> <characters of the text view>"
//   /all/<n>         every byte value 0 to 255, n times over
//   /wide            a byte string with a character no byte can carry
//   /sum             the sum of the body's byte values, read one by one
//   /assign          the text view after the script replaced it
function createInstance() {
  var p = new ExchangePlugin();
  p.setInfo({name: 'demoexchange', caption: 'Bytes as sent'});
  p.addProtocol('byteshttp', 1, 'byteshttp', 'Bytes over HTTP');
  p.addProtocol('bytesraw', 1, 'bytesraw', 'Bytes over raw connections');
  p.serveRequest = function (request) {
    var path = request.path.split('/');
    if (path[1] == 'echo')
      return {status: 200, headers: {'Content-Type': 'application/octet-stream'}, bodyBytes: request.bodyBytes};
    if (path[1] == 'text')
      return {status: 200, body: request.body};
    if (path[1] == 'lengths')
      return {status: 200, body: request.bodyBytes.length + ' ' + request.body.length};
    if (path[1] == 'all') {
      var values = '';
      for (var i = 0; i < 256; ++i)
        values += String.fromCharCode(i);
      var parts = [];
      for (var n = parseInt(path[2], 10); n > 0; --n)
        parts.push(values);
      return {status: 200, bodyBytes: parts.join('')};
    }
    if (path[1] == 'wide')
      return {status: 200, bodyBytes: 'a\u0100b'};
    if (path[1] == 'sum') {
      var sum = 0;
      for (var k = 0; k < request.bodyBytes.length; ++k)
        sum += request.bodyBytes.charCodeAt(k);
      return {status: 200, body: '' + sum};
    }
    if (path[1] == 'assign') {
      request.body = 'replaced';
      return {status: 200, body: request.body + ' ' + request.bodyBytes.length};
    }
    return {status: 404, body: 'no ' + request.path};
  };
  p.serveData = function (connection) {
    return {dataBytes: connection.dataBytes};
  };
  return p;
}
