// a and b require each other; b sees a's partial exports.
exports.early = 1;
const b = require('./b.js');
exports.fromB = b.sawEarly;
