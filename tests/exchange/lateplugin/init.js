// An exchange plug-in whose answers name their request ("<method> <path>"): /late is answered
// a second late, as by a script that waits on another system; /fail throws, which the worker
// answers with 500.
function createInstance() {
  var p = new ExchangePlugin();
  p.setInfo({name: 'demoexchange', caption: 'Late answers'});
  p.addProtocol('latehttp', 1, 'latehttp', 'Late answers over HTTP');
  p.serveRequest = function (request) {
    if (request.path == '/fail')
      throw new Error('failed on purpose');
    if (request.path == '/late') {
      var until = new Date().getTime() + 1000;
      while (new Date().getTime() < until) {
      }
    }
    return {status: 200, headers: {'Content-Type': 'text/plain'}, body: request.method + ' ' + request.path};
  };
  return p;
}
