exports.title = function () { return "From util"; };
