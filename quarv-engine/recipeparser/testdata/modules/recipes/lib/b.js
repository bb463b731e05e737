exports.sawEarly = require('./a.js').early;
